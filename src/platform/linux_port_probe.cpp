#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/port_probe.hpp"

namespace {

// A non-blocking connection under way (or already made) to the loopback address of `family`;
// -1 when it failed at once.
int start_connection(int family, std::uint16_t port, bool& connected) {
  int socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS) {
    ::close(socket);
    return -1;
  }
  return socket;
}

}  // namespace

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  bool connected = false;
  std::vector<pollfd> pending;
  for (int family : {AF_INET, AF_INET6}) {
    int socket = start_connection(family, port, connected);
    if (socket >= 0) pending.push_back({socket, POLLOUT, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!connected && !pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->revents) {
        ++it;
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
        connected = true;
      ::close(it->fd);
      it = pending.erase(it);
    }
  }
  for (const auto& entry : pending) ::close(entry.fd);
  return connected;
}
