// Whether anything listens on the forwarded port, as the page asks it through the bridge: real
// loopback listeners, a closed port, and the refusals of ports that are none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "bridge/bridge.hpp"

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

TEST(LocalPortListening, ConnectsAndClosesWithoutSendingAByte) {
  Listener listener(AF_INET);
  ASSERT_GE(listener.socket, 0);
  ASSERT_EQ(ask(port_args(listener.port)).json, "true");
  int connection = ::accept(listener.socket, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  pollfd readable{connection, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 2000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(connection, &byte, 1, 0), 0) << "the probe closed without sending";
  ::close(connection);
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
