// Whether anything listens on the forwarded port, as the page asks it through the bridge, on
// Windows under Wine: real listeners of this process on several local addresses, a closed port,
// and a server that must not be handed a connection by the check.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "windows_posix_compat.hpp"  // starts Winsock

namespace {

// A listening socket on `address` (an IPv4 or IPv6 literal) and a free port; `socket` is
// INVALID_SOCKET when the address cannot be bound here.
struct Listener {
  Listener(const char* address_text, int backlog = 4) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address_text, "0", &hints, &found) != 0) return;
    socket = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (socket != INVALID_SOCKET && found->ai_family == AF_INET6) {
      DWORD only = 1;
      ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                   sizeof only);
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (socket == INVALID_SOCKET ||
        ::bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
        ::listen(socket, backlog) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      if (socket != INVALID_SOCKET) ::closesocket(socket);
      socket = INVALID_SOCKET;
    } else {
      port = ::ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same place in both
    }
    ::freeaddrinfo(found);
  }
  ~Listener() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  SOCKET socket = INVALID_SOCKET;
  std::uint16_t port = 0;
};

// A connection to 127.0.0.1:`port` started without waiting; connected() tells whether it was
// made within `wait_ms`.
struct Client {
  explicit Client(std::uint16_t port) {
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Client() { ::closesocket(socket); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected(int wait_ms) const {
    WSAPOLLFD entry{socket, POLLWRNORM, 0};
    return ::WSAPoll(&entry, 1, wait_ms) == 1 && (entry.revents & POLLWRNORM);
  }
  SOCKET socket = INVALID_SOCKET;
};

// Whether a connection waits on `listener` to be accepted.
bool connection_waiting(const Listener& listener) {
  WSAPOLLFD entry{listener.socket, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM);
}

std::string ask(std::uint16_t port) {
  AppState state;
  AppEnv env;
  CallOutcome outcome =
      run_command("local_port_listening", R"({"port":)" + std::to_string(port) + "}", state, env);
  EXPECT_TRUE(outcome.ok) << outcome.json;
  return outcome.json;
}

TEST(WindowsLocalPortListening, TrueForAListenerOnAnyLocalAddress) {
  for (const char* address : {"127.0.0.1", "0.0.0.0", "127.0.0.2", "::1", "::"}) {
    SCOPED_TRACE(address);
    Listener listener(address);
    if (listener.socket == INVALID_SOCKET) {
      // IPv6 may be missing on the machine that runs the tests; IPv4 never is.
      ASSERT_NE(std::string(address).find(':'), std::string::npos) << "cannot listen";
      continue;
    }
    EXPECT_EQ(ask(listener.port), "true");
  }
}

TEST(WindowsLocalPortListening, FalseForAPortNothingListensOn) {
  std::uint16_t port = Listener("127.0.0.1").port;  // one a listener had a moment ago
  ASSERT_NE(port, 0);
  EXPECT_EQ(ask(port), "false");
}

TEST(WindowsLocalPortListening, MakesNoConnectionSoAOneShotServerKeepsItsClient) {
  Listener server("127.0.0.1");
  ASSERT_NE(server.socket, INVALID_SOCKET);
  ASSERT_EQ(ask(server.port), "true");
  EXPECT_FALSE(connection_waiting(server)) << "the check connected to the server";

  // The server's one connection is the real client's.
  Client client(server.port);
  ASSERT_TRUE(client.connected(5000));
  SOCKET accepted = ::accept(server.socket, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  ASSERT_EQ(::send(client.socket, "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  ::closesocket(accepted);
}

TEST(WindowsLocalPortListening, TrueForAListenerWhoseAcceptQueueIsFull) {
  Listener server("127.0.0.1", 1);
  ASSERT_NE(server.socket, INVALID_SOCKET);
  // Connections nobody accepts, until one is no longer taken in.
  std::vector<std::unique_ptr<Client>> clients;
  bool full = false;
  while (!full && clients.size() < 64) {
    clients.push_back(std::make_unique<Client>(server.port));
    full = !clients.back()->connected(300);
  }
  ASSERT_TRUE(full) << "the accept queue never filled";
  EXPECT_EQ(ask(server.port), "true");
}

}  // namespace
