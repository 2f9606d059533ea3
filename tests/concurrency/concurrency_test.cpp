// Commands called from many threads at once, as the program's page calls run: overlapping
// logins, starts, stops and status reads. Also run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_config/cli_config.hpp"
#include "commands/commands.hpp"
#include "loopback.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `work(i)` on `count` threads that all start together.
template <class Work>
void run_together(int count, Work work) {
  // The threads wait on this flag because creating them takes time: without it the first could
  // finish its work before the last exists, and nothing would overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // `i` is captured by copy since the loop goes on changing it; the references to `go` and `work`
  // stay valid because every thread is joined before the function returns.
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      work(i);
    });
  go = true;
  for (auto& thread : threads) thread.join();
}

TEST(OverlappingCommands, LoginsLeaveOneLoginWhoseTokenIsAlsoTheFiles) {
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (scratch / "config.json").string());
  // Each account's token is "token-<e-mail>"; answers arrive in any order.
  LoopbackHttpServer service;
  service.server.Post(
      "/api/login", [](const httplib::Request& request, httplib::Response& response) {
        auto email = nlohmann::json::parse(request.body).at("email").get<std::string>();
        // The delay is 0 to 6 ms and fixed for each e-mail within a run, so the order of answers
        // need not follow the order of requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>{}(email) % 7));
        response.set_content(
            nlohmann::json{{"success", true}, {"data", {{"token", "token-" + email}}}}.dump(),
            "application/json");
      });
  service.start();
  AppState state;
  AppEnv env{service.base_url(), std::unexpected(std::string("not needed"))};

  for (int round = 0; round < 5; ++round) {
    run_together(8, [&](int i) {
      if (i % 4 == 3) {
        // In the first round this can run before any login has finished, so only success is
        // checked, not which e-mail comes back.
        auto email = auth_status(state);  // reads while logins write
        EXPECT_TRUE(email);
        return;
      }
      std::string email = "user" + std::to_string(i) + "@zorv.dev";
      EXPECT_EQ(login(state, env, email, "pw").value_or("failed"), email);
    });
    auto auth = state.auth.lock();
    ASSERT_TRUE(auth);
    ASSERT_TRUE((*auth)->email && (*auth)->token);
    // Any of the six logins may come last, but a mix such as user4's e-mail with user5's token
    // fails here.
    EXPECT_EQ(*(*auth)->token, "token-" + *(*auth)->email) << "email and token of one login";
    std::ifstream file(scratch / "config.json");
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, encode_cli_config({env.service_base_url, *(*auth)->token}))
        << "the file holds the token kept in memory";
  }
}

TEST(OverlappingCommands, StartsStopsAndStatusReadsNeverLeaveACompanionRunning) {
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (scratch / "config.json").string());
  fs::create_directories(scratch / "resources");
  fs::create_directories(scratch / "pids");
  // Each companion leaves its pid behind, prints its URL and stays until ended.
  std::ofstream(scratch / "resources" / "zorv.exe")
      << "#!/bin/sh\necho $$ > '" << (scratch / "pids").string() << "'/$$\n"
      << "echo \"tunnel: http://p$2.example.com\"\nexec sleep 30\n";
  // The temporary stream above is closed by now; Linux refuses to execute a file still open for
  // writing.
  fs::permissions(scratch / "resources" / "zorv.exe", fs::perms::owner_all);
  AppState state;
  state.auth.lock().value()->token = "token";
  AppEnv env{"https://service.test", scratch.path(), 5s};

  // Thread 0 goes start, stop, read while thread 1 goes stop, read, start, so different actions
  // meet at each step.
  run_together(6, [&](int i) {
    for (int step = 0; step < 6; ++step) {
      switch ((i + step) % 3) {
        case 0: {
          auto started = start_tunnel(state, env, static_cast<std::uint16_t>(1000 + i));
          if (!started) {
            // Losing to another start is the one failure allowed; a timeout, for example, fails
            // the test.
            EXPECT_EQ(started.error(), "A tunnel is already running. Stop it first.");
          }
          break;
        }
        case 1:
          // A stop must succeed with no tunnel running too, as thread 1 begins with one.
          EXPECT_TRUE(stop_tunnel(state));
          break;
        default: {
          auto status = tunnel_status(state);
          ASSERT_TRUE(status);
          if (*status) {
            EXPECT_TRUE(status->value().code.starts_with("p10"));
          }
        }
      }
    }
  });
  // Threads 1 and 4 end on a start (1 + 5 and 4 + 5 divide by 3), so a companion may still be
  // running here.
  ASSERT_TRUE(stop_tunnel(state));
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);

  int companions = 0;
  for (const auto& entry : fs::directory_iterator(scratch / "pids")) {
    ++companions;
    // The script's `exec` keeps the shell's pid, so the file name is also the pid of the `sleep`.
    pid_t pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    // Stopped companions are ended and reaped: their pid names nothing any more.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "companion " << pid << " still runs";
  }
  // With no pid files the loop above would check nothing and pass.
  EXPECT_GT(companions, 0);
}

}  // namespace
