#pragma once
// Loopback servers for the service tests: an HTTP server on a thread of the test process and a
// raw TCP server for answers no HTTP library would give.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <httplib.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "windows_posix_compat.hpp"

// An httplib server on 127.0.0.1 and a free port, serving from a thread until destroyed.
class LoopbackHttpServer {
 public:
  httplib::Server server;

  // Starts serving; call after the routes are added.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing before the server runs, so wait for it to run.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpServer() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

// Makes `server` take uploads slowly (about 256 KiB every 20 ms), so that an upload's progress can
// be watched; the share it answers with has the file's length as its code.
inline void serve_slow_uploads(LoopbackHttpServer& server) {
  server.server.Post("/api/shares", [](const httplib::Request&, httplib::Response& response,
                                       const httplib::ContentReader& read_body) {
    std::size_t total = 0, since_pause = 0;
    read_body([](const httplib::MultipartFormData&) { return true; },
              [&](const char*, std::size_t length) {
                total += length;
                if ((since_pause += length) >= 256 * 1024) {
                  since_pause = 0;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return true;
              });
    response.set_content(R"({"success":true,"data":{"share":{"code":")" + std::to_string(total) +
                             R"(","url":"u","kind":"file"}}})",
                         "application/json");
  });
}

// A TCP server on 127.0.0.1 that hands every accepted connection to `serve` and then closes it.
class RawTcpServer {
 public:
  explicit RawTcpServer(std::function<void(int connection)> serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0 || stopping_) {
          if (connection >= 0) close_socket(connection);
          return;
        }
        serve_(connection);
        close_socket(connection);
      }
    });
  }
  ~RawTcpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
#ifdef _WIN32
    close_socket(listener_);  // Winsock wakes a pending accept only when its socket is closed
    thread_.join();
#else
    thread_.join();
    close_socket(listener_);
#endif
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads until the end of the request head (the body, if any, is left unread).
  static std::string read_request_head(int connection) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &c, 1, 0) == 1)
      head += c;
    return head;
  }
  static void send_text(int connection, const std::string& text) {
    ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
inline int unused_loopback_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close_socket(probe);
  return ntohs(address.sin_port);
}
