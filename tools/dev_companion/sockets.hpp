#pragma once
// The few socket calls the development companion makes, on Linux and on Windows (Winsock).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>

#include <csignal>

using socket_t = SOCKET;
inline constexpr socket_t kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignalOnSend = 0;  // Winsock raises no signal on a closed connection
inline constexpr int kShutWrite = SD_SEND;
inline bool start_sockets() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
inline socket_t open_stream_socket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline socket_t accept_connection(socket_t listener) {
  return ::accept(listener, nullptr, nullptr);
}
inline void close_socket(socket_t s) { ::closesocket(s); }
inline int poll_sockets(WSAPOLLFD* sides, unsigned long count) {
  return ::WSAPoll(sides, count, -1);
}
inline bool interrupted() { return false; }
inline void ignore_broken_pipes() {}
using pollfd = WSAPOLLFD;
#define STDOUT_FILENO 1
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using socket_t = int;
inline constexpr socket_t kNoSocket = -1;
inline constexpr int kNoSignalOnSend = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline bool start_sockets() { return true; }
inline socket_t open_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline socket_t accept_connection(socket_t listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close_socket(socket_t s) { ::close(s); }
inline int poll_sockets(pollfd* sides, nfds_t count) { return ::poll(sides, count, -1); }
inline bool interrupted() { return errno == EINTR; }
// Writes to a closed standard output or a closed socket must fail, not end the program.
inline void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }
#endif
