#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/linux_listening_sockets.hpp"
#include "platform/port_probe.hpp"

namespace {

// A dump request for the TCP sockets of one family in the listening state, with a filter program
// that keeps those whose local port is the one asked (`port <= p && port >= p`: the equality
// operation is newer than some kernels still in use).
struct ListenerDumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr filter_header;
  inet_diag_bc_op filter[4];
};
static_assert(offsetof(ListenerDumpRequest, request) == NLMSG_HDRLEN);
static_assert(offsetof(ListenerDumpRequest, filter_header) ==
              NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
static_assert(offsetof(ListenerDumpRequest, filter) ==
              NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN);

ListenerDumpRequest listener_dump_request(int family, std::uint16_t port, std::uint32_t sequence) {
  ListenerDumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_LISTEN;
  message.filter_header.nla_len = NLA_HDRLEN + sizeof message.filter;
  message.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
  // Each comparison takes its port from the operation after it; `yes` jumps past that pair,
  // `no` jumps beyond the end of the program, which rejects the socket.
  constexpr unsigned char pair = 2 * sizeof(inet_diag_bc_op);
  message.filter[0] = {INET_DIAG_BC_S_GE, pair, 2 * pair + 4};
  message.filter[1] = {INET_DIAG_BC_NOP, 0, port};
  message.filter[2] = {INET_DIAG_BC_S_LE, pair, pair + 4};
  message.filter[3] = {INET_DIAG_BC_NOP, 0, port};
  return message;
}

enum class DumpOutcome { found, none, failed };

// Sends the dump request for `family` and reads the kernel's answer until it ends or shows a
// listener on `port`. Messages are copied out of the receive buffer before they are looked at, so
// nothing depends on how the buffer is aligned.
DumpOutcome dump_listeners(int socket, int family, std::uint16_t port, std::uint32_t sequence) {
  ListenerDumpRequest message = listener_dump_request(family, port, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return DumpOutcome::failed;

  // The kernel fills at most 32 KiB per read; a bigger buffer never sees a truncated batch.
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof sender;
    // MSG_TRUNC makes a netlink read return the full length of the batch even when cut.
    ssize_t received = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0 || static_cast<std::size_t>(received) > buffer.size())
      return DumpOutcome::failed;
    if (sender.nl_pid != 0) continue;  // only the kernel's answer counts

    std::size_t offset = 0;
    auto left = static_cast<std::size_t>(received);
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return DumpOutcome::failed;
      const unsigned char* payload = buffer.data() + offset + NLMSG_HDRLEN;
      std::size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
      if (header.nlmsg_seq == sequence) {
        if (header.nlmsg_type == NLMSG_DONE) {
          // A dump that broke off says so with a negative number here.
          int status = 0;
          if (payload_length >= sizeof status) std::memcpy(&status, payload, sizeof status);
          return status < 0 ? DumpOutcome::failed : DumpOutcome::none;
        }
        if (header.nlmsg_type == NLMSG_ERROR) return DumpOutcome::failed;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_length >= sizeof(inet_diag_msg)) {
          inet_diag_msg socket_entry;
          std::memcpy(&socket_entry, payload, sizeof socket_entry);
          // Checked again here, whatever the filter program did.
          if (socket_entry.idiag_state == TCP_LISTEN && ntohs(socket_entry.id.idiag_sport) == port)
            return DumpOutcome::found;
        }
      }
      std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
      if (step >= left) break;
      offset += step;
      left -= step;
    }
  }
}

// Whether one /proc/net table has a line in the listening state (0A) whose local port is `port`;
// empty when the file cannot be opened.
std::optional<bool> proc_table_has_listener(const char* path, std::uint16_t port) {
  std::FILE* table = std::fopen(path, "re");
  if (!table) return std::nullopt;
  bool found = false;
  char line[512];
  bool heading = true;
  while (!found && std::fgets(line, sizeof line, table)) {
    if (heading) {  // "  sl  local_address rem_address   st ..."
      heading = false;
      continue;
    }
    // "   0: 0100007F:1F90 00000000:0000 0A ...": the ports are hexadecimal in host order.
    unsigned local_port = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x", &local_port, &remote_port,
                    &state) == 3)
      found = state == TCP_LISTEN && local_port == port;
  }
  std::fclose(table);
  return found;
}

}  // namespace

std::optional<bool> sock_diag_has_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  int socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (socket < 0) return std::nullopt;
  // The kernel answers at once; the limit only guards against a read that never returns.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval wait{static_cast<time_t>(seconds.count()),
               static_cast<suseconds_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
  if (wait.tv_sec <= 0 && wait.tv_usec <= 0) wait.tv_usec = 1;  // zero would mean no limit
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::optional<bool> answer = false;
  std::uint32_t sequence = 0;
  for (int family : {AF_INET, AF_INET6}) {
    DumpOutcome outcome = dump_listeners(socket, family, port, ++sequence);
    if (outcome == DumpOutcome::found) {
      answer = true;
      break;
    }
    if (outcome == DumpOutcome::failed) {
      answer = std::nullopt;
      break;
    }
  }
  ::close(socket);
  return answer;
}

std::optional<bool> proc_net_tcp_has_listener(std::uint16_t port) {
  std::optional<bool> v4 = proc_table_has_listener("/proc/net/tcp", port);
  if (v4 == true) return true;
  std::optional<bool> v6 = proc_table_has_listener("/proc/net/tcp6", port);
  if (!v4 && !v6) return std::nullopt;
  return v6.value_or(false);
}

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  if (auto answer = sock_diag_has_listener(port, limit)) return *answer;
  return proc_net_tcp_has_listener(port).value_or(false);
}
