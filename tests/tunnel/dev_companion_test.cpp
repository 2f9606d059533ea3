// The development companion built into resources/ of this build: a real forward of a local port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "tunnel/companion_output.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A loopback server that sends back whatever each connection sends, until that side is closed.
struct EchoServer {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread worker;

  explicit EchoServer(int connections) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    worker = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
          ::send(connection, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(connection);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);  // wakes a pending accept
    worker.join();
    ::close(listener);
  }
};

// Sends `message` through 127.0.0.1:`port`, closes the sending side, and returns all that comes
// back.
std::string round_trip(std::uint16_t port, const std::string& message) {
  int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(connection);
    return "connect failed";
  }
  timeval limit{5, 0};  // a broken forward fails the test instead of hanging it
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(connection, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(connection, SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  ::close(connection);
  return answer;
}

class DevelopmentCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorv-devcomp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ::setenv("ZORV_CONFIG", (dir / "config.json").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  fs::path companion = fs::path(ZORV_BUILD_DIR) / "resources" / "zorv.exe";
};

TEST_F(DevelopmentCompanion, ForwardsConnectionsToTheLocalPortAfterItsOutputIsClosed) {
  EchoServer echo(2);
  AppState state;
  state.auth.lock().value()->token = "dev-token";
  AppEnv env{"https://service.test", fs::path(ZORV_BUILD_DIR), 5s};

  auto started = start_tunnel(state, env, echo.port);
  ASSERT_TRUE(started) << started.error();
  const std::string prefix = "http://" + started->code + ".localhost:";
  ASSERT_TRUE(started->url.starts_with(prefix)) << started->url;
  EXPECT_FALSE(started->code.empty());
  auto public_port = static_cast<std::uint16_t>(std::stoi(started->url.substr(prefix.size())));

  // The companion notes each connection on its output, which nobody reads any more: the first
  // note meets a closed pipe, and the second connection shows it survived that.
  EXPECT_EQ(round_trip(public_port, "first hello"), "first hello");
  EXPECT_EQ(round_trip(public_port, std::string(100000, 'z')), std::string(100000, 'z'));

  EXPECT_TRUE(stop_tunnel(state));
}

TEST_F(DevelopmentCompanion, RefusesToStartWithoutAToken) {
  ::unsetenv("ZORV_TOKEN");
  auto child = spawn_with_piped_stdout({companion, {"tunnel", "8080"}, {}});
  ASSERT_TRUE(child) << child.error();
  UniqueFd output(child->take_stdout());
  EXPECT_EQ(read_url_line(output.get(), std::chrono::steady_clock::now() + 5s).error(),
            "zorv.exe exited before printing tunnel URL");
  auto end = wait_for_exit(*child);
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->exited);
  EXPECT_NE(end->code, 0);
}

}  // namespace
