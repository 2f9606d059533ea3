// Whether anything listens on the forwarded port, as the page asks it through the bridge: real
// listeners on every kind of local address, ports held without listening, a server that takes
// one connection only, and the refusals of ports that are none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "platform/linux_listening_sockets.hpp"

namespace {

// A listening socket on the loopback address of `family`, on a free port; -1 when the machine
// has no such address.
struct Listener {
  explicit Listener(int family) {
    socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      int only = 1;
      ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      length = sizeof *v6;
    }
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket, 4) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (socket >= 0) ::close(socket);
      socket = -1;
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    if (socket >= 0) ::close(socket);
  }
  int socket = -1;
  std::uint16_t port = 0;
};

// A port nothing listens on: one a listener had a moment ago.
std::uint16_t closed_port() { return Listener(AF_INET).port; }

CallOutcome ask(const std::string& args_json) {
  AppState state;
  AppEnv env;
  return run_command("local_port_listening", args_json, state, env);
}

std::string port_args(std::uint16_t port) { return R"({"port":)" + std::to_string(port) + "}"; }

// A socket that closes itself.
struct Socket {
  explicit Socket(int fd = -1) : fd(fd) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A socket address from its text ("127.0.0.2", "::") and a port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address address_of(const std::string& text, std::uint16_t port) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
  }
  return address;
}

std::uint16_t local_port(int fd) {
  Address address;
  address.length = sizeof address.storage;
  if (::getsockname(fd, address.get(), &address.length) != 0) return 0;
  return ntohs(address.storage.ss_family == AF_INET
                   ? reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port
                   : reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port);
}

// A TCP socket bound to `text` on a free port; an IPv6 one takes no IPv4 connections, so that it
// shows only in the IPv6 table. Closed (-1) when this machine has no such address.
Socket bound_to(const std::string& text) {
  Address address = address_of(text, 0);
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return socket;
  if (address.storage.ss_family == AF_INET6) {
    int only = 1;
    ::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(socket.fd, address.get(), address.length) != 0) return Socket();
  return socket;
}

Socket listening_on(const std::string& text, int backlog = 4) {
  Socket socket = bound_to(text);
  if (socket.fd >= 0 && ::listen(socket.fd, backlog) != 0) return Socket();
  return socket;
}

// A connection to `text`:`port` started without waiting for it, and whether it was made within
// `wait_ms`.
struct Dialled {
  Socket socket;
  bool connected = false;
};

Dialled dial(const std::string& text, std::uint16_t port, int wait_ms) {
  Address address = address_of(text, port);
  Dialled dialled{
      Socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))};
  if (dialled.socket.fd < 0) return dialled;
  if (::connect(dialled.socket.fd, address.get(), address.length) == 0) {
    dialled.connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd writable{dialled.socket.fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    dialled.connected = ::poll(&writable, 1, wait_ms) == 1 &&
                        ::getsockopt(dialled.socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                        error == 0;
  }
  return dialled;
}

// An IPv4 address of this machine's that is not a loopback one (a LAN address); empty when it
// has none.
std::string lan_address() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return {};
  std::string found;
  for (ifaddrs* entry = interfaces; entry && found.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(interfaces);
  return found;
}

// The sockets a case leaves open while the port is asked about; `port` 0 when this machine cannot
// set the case up (no IPv6, no LAN address).
struct Scene {
  std::vector<Socket> sockets;
  std::uint16_t port = 0;
};

Scene listener_scene(Socket listener) {
  Scene scene;
  scene.port = listener.fd >= 0 ? local_port(listener.fd) : 0;
  scene.sockets.push_back(std::move(listener));
  return scene;
}

// A listener that can take no more connections: a backlog of 0 holds one unaccepted connection,
// and the next one's handshake is left unanswered, as a connecting probe's would be.
Scene full_queue_scene() {
  Scene scene = listener_scene(listening_on("127.0.0.1", 0));
  if (scene.port == 0) return scene;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Dialled client = dial("127.0.0.1", scene.port, 500);
    bool made = client.connected;
    scene.sockets.push_back(std::move(client.socket));
    if (!made) return scene;
  }
  ADD_FAILURE() << "the accept queue never filled";
  return scene;
}

// A connection still established on a port whose listener has closed: the accepted end has the
// port as its local port, the connecting end as its remote one.
Scene established_scene() {
  Socket listener = listening_on("127.0.0.1");
  Scene scene;
  if (listener.fd < 0) return scene;
  std::uint16_t port = local_port(listener.fd);
  Dialled client = dial("127.0.0.1", port, 2000);
  Socket accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.connected || accepted.fd < 0) {
    ADD_FAILURE() << "no connection to the listener";
    return scene;
  }
  scene.sockets.push_back(std::move(client.socket));
  scene.sockets.push_back(std::move(accepted));
  scene.port = port;
  return scene;  // the listener closes here
}

// Waits up to `wait_ms` for a connection on `listener` and accepts it.
Socket accept_within(int listener, int wait_ms) {
  pollfd readable{listener, POLLIN, 0};
  if (::poll(&readable, 1, wait_ms) != 1) return Socket();
  return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(LocalPortListening, TrueForAListenerOnEitherLoopbackAddressFalseForAClosedPort) {
  Listener v4(AF_INET);
  ASSERT_GE(v4.socket, 0);
  EXPECT_EQ(ask(port_args(v4.port)).json, "true");
  EXPECT_TRUE(ask(port_args(v4.port)).ok);

  Listener v6(AF_INET6);
  if (v6.socket >= 0) {  // a listener on ::1 only
    EXPECT_EQ(ask(port_args(v6.port)).json, "true");
  }

  CallOutcome closed = ask(port_args(closed_port()));
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.json, "false");
}

// Each way a port can be held or not, asked through the bridge and of both system tables the
// answer can come from (the netlink socket table and its /proc/net fallback).
TEST(LocalPortListening, AnswersFromTheTableOfListeningSocketsForEveryKindOfListener) {
  struct Case {
    const char* name;
    std::function<Scene()> set_up;
    bool listening;
  };
  const Case cases[] = {
      {"listener on 127.0.0.1", [] { return listener_scene(listening_on("127.0.0.1")); }, true},
      {"listener on ::1", [] { return listener_scene(listening_on("::1")); }, true},
      {"listener on 127.0.0.2, not reachable on 127.0.0.1",
       [] { return listener_scene(listening_on("127.0.0.2")); }, true},
      {"listener on the IPv4 wildcard", [] { return listener_scene(listening_on("0.0.0.0")); },
       true},
      {"listener on the IPv6 wildcard", [] { return listener_scene(listening_on("::")); }, true},
      {"listener on a LAN address",
       [] {
         std::string lan = lan_address();
         return lan.empty() ? Scene() : listener_scene(listening_on(lan));
       },
       true},
      {"listener with a full accept queue", full_queue_scene, true},
      {"socket bound but not listening", [] { return listener_scene(bound_to("127.0.0.1")); },
       false},
      {"closed port",
       [] {
         Scene scene;
         scene.port = closed_port();
         return scene;
       },
       false},
      {"established connection on the port of a closed listener", established_scene, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    Scene scene = each.set_up();
    if (scene.port == 0) {
      std::printf("[ SKIPPED  ] %s: this machine cannot set it up\n", each.name);
      continue;
    }
    EXPECT_EQ(ask(port_args(scene.port)).json, each.listening ? "true" : "false");
    EXPECT_EQ(sock_diag_has_listener(scene.port, std::chrono::seconds(1)),
              std::optional<bool>(each.listening))
        << "the netlink socket table";
    EXPECT_EQ(proc_net_tcp_has_listener(scene.port), std::optional<bool>(each.listening))
        << "/proc/net/tcp and tcp6";
  }
}

// A server that accepts exactly one connection, answers it and exits: asking about its port must
// leave that one connection for the user, so the first connection it accepts is the user's.
TEST(LocalPortListening, LeavesAOneShotServerItsOneConnectionForTheUser) {
  Socket listener = listening_on("127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  std::uint16_t port = local_port(listener.fd);
  std::string first_request;
  std::thread server([&first_request, listener = std::move(listener)]() mutable {
    Socket connection = accept_within(listener.fd, 5000);
    listener = Socket();  // one connection only: later ones are refused
    if (connection.fd < 0) return;
    char buffer[64];
    ssize_t size = ::recv(connection.fd, buffer, sizeof buffer, 0);
    first_request.assign(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
    ::send(connection.fd, "served", 6, MSG_NOSIGNAL);
  });

  EXPECT_EQ(ask(port_args(port)).json, "true");

  // The user's request, then the server's answer to it ("" when it never came).
  auto user_exchange = [port]() -> std::string {
    Dialled user = dial("127.0.0.1", port, 2000);
    if (!user.connected || ::send(user.socket.fd, "GET /", 5, MSG_NOSIGNAL) != 5) return "";
    pollfd readable{user.socket.fd, POLLIN, 0};
    char reply[16] = {};
    if (::poll(&readable, 1, 5000) != 1 || ::recv(user.socket.fd, reply, sizeof reply - 1, 0) <= 0)
      return "";
    return reply;
  };
  std::string reply = user_exchange();
  server.join();
  EXPECT_EQ(reply, "served") << "the check used up the server's one connection";
  EXPECT_EQ(first_request, "GET /") << "the server accepted another connection before the user's";

  EXPECT_EQ(ask(port_args(port)).json, "false") << "the server has ended";
}

TEST(LocalPortListening, RefusesWhatIsNoPortAsTheTunnelDoes) {
  auto refusal = [](const std::string& reason) {
    return "\"invalid args `port` for command `local_port_listening`: " + reason + "\"";
  };
  struct Case {
    const char* args;
    std::string error;
  };
  for (const auto& [args, error] : {
           Case{R"({"port":0})",
                refusal("invalid value: integer `0`, expected a port from 1 to 65535")},
           Case{R"({"port":65536})", refusal("invalid value: integer `65536`, expected u16")},
           Case{R"({"port":"80"})", refusal("invalid type: string \\\"80\\\", expected u16")},
       }) {
    CallOutcome outcome = ask(args);
    EXPECT_FALSE(outcome.ok) << args;
    EXPECT_EQ(outcome.json, error) << args;
  }
}

}  // namespace
