#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include "platform/port_probe.hpp"

namespace {

// A non-blocking connection under way (or already made) to the loopback address of `family`;
// INVALID_SOCKET when it failed at once.
SOCKET start_connection(int family, std::uint16_t port, bool& connected) {
  SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return socket;
  u_long non_blocking = 1;
  ::ioctlsocket(socket, FIONBIO, &non_blocking);
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(port);
    v4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = ::htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    connected = true;
  } else if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    ::closesocket(socket);
    return INVALID_SOCKET;
  }
  return socket;
}

}  // namespace

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  bool connected = false;
  std::vector<WSAPOLLFD> pending;
  for (int family : {AF_INET, AF_INET6}) {
    SOCKET socket = start_connection(family, port, connected);
    if (socket != INVALID_SOCKET) pending.push_back({socket, POLLWRNORM, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!connected && !pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = ::WSAPoll(pending.data(), static_cast<ULONG>(pending.size()),
                          static_cast<INT>(left.count()));
    if (ready <= 0) break;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->revents) {
        ++it;
        continue;
      }
      int error = 0;
      int size = sizeof error;
      if (!(it->revents & (POLLERR | POLLHUP)) &&
          ::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
          error == 0)
        connected = true;
      ::closesocket(it->fd);
      it = pending.erase(it);
    }
  }
  for (const auto& entry : pending) ::closesocket(entry.fd);
  return connected;
}
