#pragma once
// The two ways Linux tells whether a TCP socket listens on a port, both read from the calling
// process's network namespace (the one a local server started by the same user shares) and
// neither making any connection. `local_port_accepts` asks the first and falls back to the second;
// they are declared here so that tests can hold each one to the same real sockets.
#include <chrono>
#include <cstdint>
#include <optional>

// The kernel's socket table through sock_diag netlink: the IPv4 and IPv6 sockets in the listening
// state whose local port is `port`, on any address. Empty when the kernel gave no full answer
// within `limit` (no netlink, a refused request, a truncated or failed dump).
std::optional<bool> sock_diag_has_listener(std::uint16_t port, std::chrono::milliseconds limit);

// The same question read from /proc/net/tcp and /proc/net/tcp6 (state 0A). A missing tcp6 file
// means no IPv6 on this machine; empty only when neither file can be read.
std::optional<bool> proc_net_tcp_has_listener(std::uint16_t port);
