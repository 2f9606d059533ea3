#pragma once
// Whether a program on this machine listens for TCP connections on a port, as the operating
// system's table of listening sockets says, without any connection being made: a probe that
// connected would use up a server that accepts one connection, and would miss listeners it cannot
// reach on the loopback addresses (bound to another local address, or with a full accept queue).
#include <chrono>
#include <cstdint>

// True when a TCP socket listens on `port` on any local address of this machine (the wildcard,
// a loopback or a LAN address; IPv4 or IPv6). `limit` bounds how long the system's answer is
// waited for. False when none does, and when the table cannot be read at all.
bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);
