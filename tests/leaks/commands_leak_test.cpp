// Every command through the bridge's dispatch, in-process and on threads of their own as the
// program runs them, then LeakSanitizer's check. The program itself ends through _exit, so the
// leak checker never sees it; this test is built only with the sanitizers (ZORV_SANITIZE).
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "dev_service_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Leaks, EveryCommandLeavesNothingBehind) {
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (scratch / "config.json").string());
  fs::create_directories(scratch / "resources");
  std::ofstream(scratch / "resources" / "zorv.exe")
      << "#!/bin/sh\necho \"tunnel: http://leak$2.example.com\"\nexec sleep 30\n";
  fs::permissions(scratch / "resources" / "zorv.exe", fs::perms::owner_all);
  std::ofstream(scratch / "shared.txt") << "contents";

  DevServiceProcess service((scratch / "service").string());
  AppState state;
  AppEnv env{service.base_url(), scratch.path(), std::chrono::seconds(10)};
  auto call = [&](const char* name, std::string args) {
    CallOutcome outcome;
    std::thread([&] { outcome = run_command(name, args, state, env); }).join();
    return outcome;
  };

  EXPECT_FALSE(call("login", R"({"email":"demo@zorv.dev","password":"wrong"})").ok);
  EXPECT_TRUE(call("login", R"({"email":"demo@zorv.dev","password":"demo1234"})").ok);
  EXPECT_TRUE(call("auth_status", "{}").ok);
  std::string share = R"({"path":")" + (scratch / "shared.txt").string() + R"("})";
  EXPECT_TRUE(call("create_file_share", share).ok);
  EXPECT_TRUE(call("list_shares", "{}").ok);
  EXPECT_FALSE(call("create_file_share", R"({"path":"/no/such/file"})").ok);
  EXPECT_TRUE(call("start_tunnel", R"({"port":8080})").ok);
  EXPECT_FALSE(call("start_tunnel", R"({"port":8081})").ok);
  EXPECT_TRUE(call("tunnel_status", "{}").ok);
  EXPECT_TRUE(call("stop_tunnel", "{}").ok);
  EXPECT_FALSE(call("start_tunnel", R"({"port":"80"})").ok);
  EXPECT_TRUE(call("qr_code", R"({"text":"https://demo.zorv.example/s/AbC123"})").ok);
  EXPECT_FALSE(call("qr_code", R"({"text":")" + std::string(2500, 'a') + R"("})").ok);
  EXPECT_FALSE(call("Login", "{}").ok);

  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks are listed above";
}

}  // namespace
