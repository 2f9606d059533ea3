// Development companion program.
//
//   zorv.exe tunnel PORT      (ZORV_TOKEN must hold an access token)
//
// Listens on an ephemeral loopback port, prints "tunnel: http://<code>.localhost:<port>" and then
// relays every TCP connection made there to 127.0.0.1:PORT, in both directions, until it is
// killed. It notes each connection on standard output; nobody may be reading that any more, so a
// broken pipe is ignored and never ends the forwarding.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "sockets.hpp"

namespace {

// Writes a whole line to standard output unbuffered; failures (a closed pipe) are ignored.
void say(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(STDOUT_FILENO, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool send_all(socket_t fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::send(fd, data, static_cast<int>(size), kNoSignalOnSend);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Copies both directions until both sides have finished sending; a half-close is passed on.
void relay(socket_t client, std::uint16_t target_port) {
  socket_t target = open_stream_socket();
  sockaddr_in address = loopback(target_port);
  if (target == kNoSocket ||
      ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    say("cannot reach 127.0.0.1:" + std::to_string(target_port) + ": " + std::strerror(errno));
    if (target != kNoSocket) close_socket(target);
    close_socket(client);
    return;
  }
  pollfd sides[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  socket_t peer[2] = {target, client};
  int open_sides = 2;
  char buffer[16384];
  while (open_sides > 0) {
    if (poll_sockets(sides, 2) < 0) {
      if (interrupted()) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      if (sides[i].fd == kNoSocket || !(sides[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = ::recv(sides[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && interrupted()) continue;
      if (n > 0) {
        failed = !send_all(peer[i], buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ::shutdown(peer[i], kShutWrite);
        sides[i].fd = kNoSocket;  // poll skips it from now on
        --open_sides;
      } else {
        failed = true;
      }
    }
    if (failed) break;
  }
  close_socket(client);
  close_socket(target);
}

std::string random_code() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 8; ++i) code += alphabet[pick(device)];
  return code;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t target_port = 0;
  if (argc != 3 || std::string_view(argv[1]) != "tunnel" || !parse_port(argv[2], target_port)) {
    std::cerr << "usage: zorv.exe tunnel PORT\n";
    return 2;
  }
  const char* token = std::getenv("ZORV_TOKEN");
  if (!token || !*token) {
    std::cerr << "zorv.exe: ZORV_TOKEN is not set; log in first\n";
    return 1;
  }
  ignore_broken_pipes();

  socket_t listener = start_sockets() ? open_stream_socket() : kNoSocket;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener == kNoSocket ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "zorv.exe: cannot listen on loopback: " << std::strerror(errno) << "\n";
    return 1;
  }
  say("zorv development companion: forwarding to 127.0.0.1:" + std::to_string(target_port));
  say("tunnel: http://" + random_code() + ".localhost:" + std::to_string(ntohs(address.sin_port)));

  for (;;) {
    socket_t client = accept_connection(listener);
    if (client == kNoSocket) {
      if (interrupted() || errno == ECONNABORTED) continue;
      std::cerr << "zorv.exe: accept failed: " << std::strerror(errno) << "\n";
      return 1;
    }
    say("connection accepted");
    std::thread(relay, client, target_port).detach();
  }
}
