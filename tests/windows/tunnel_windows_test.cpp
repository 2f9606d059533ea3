// The companion process and the tunnel commands on Windows, under Wine: a stand-in companion
// (fake_companion.cpp, copied to <folder>\resources\zorv.exe) run through CreateProcessW, and the
// development companion built for Windows really forwarding a port.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/commands.hpp"
#include "loopback.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "tunnel/companion_output.hpp"
#include "tunnel_exits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlreadyRunning = "A tunnel is already running. Stop it first.";
// Expected whenever the output ends or breaks before a URL line, not only on a real exit: the
// tests below get this same text for closed output and for invalid UTF-8.
constexpr const char* kExited = "zorv.exe exited before printing tunnel URL";
constexpr const char* kTimedOut = "timed out waiting for tunnel URL";

// Whether a process id names a running process.
bool process_running(DWORD pid) {
  // An id that names no process cannot be opened, which counts as not running. That covers 0, the
  // answer of running_pid() when no tunnel is recorded.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  // Opening is not proof enough: an ended process can still be opened while somebody holds a
  // handle to it. Its handle is signaled from its end on, so a wait of zero milliseconds times out
  // only for a live one.
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

class WindowsTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch.path() / "resources");
    fs::copy_file(ZORV_FAKE_COMPANION, scratch.path() / "resources" / "zorv.exe");
    env.set("ZORV_CONFIG", (scratch.path() / "config.json").string());
    state.auth.lock().value()->token = "tok-123";
    app.service_base_url = "https://service.test";
    app.resource_dir = scratch.path();
    // Short, because each timeout case below really waits this long.
    app.tunnel_url_deadline = 3s;
  }
  // Ends a companion that a failed assertion left running, before the folder with its executable
  // is removed. The result does not matter, as stopping with nothing running succeeds too.
  void TearDown() override { (void)stop_tunnel(state); }

  // A real line break ends a step, while a backslash followed by n inside a print step is text
  // that the companion turns into a line feed of its output. That is why the scripts hold both
  // "\\n" and "\n".
  void script(const std::string& steps) { write_file_bytes(scratch / "script", steps); }
  std::string recorded(const std::string& name) { return read_file_bytes(scratch / name); }
  DWORD recorded_pid(const std::string& name = "pid") {
    return static_cast<DWORD>(std::stoul(recorded(name)));
  }
  // The id comes from the recorded child, so it stays the same after that process has ended, until
  // the tunnel is stopped. 0 means that nothing is recorded or the state could not be locked.
  DWORD running_pid() {
    auto tunnel = state.tunnel.lock();
    return (tunnel && **tunnel) ? static_cast<DWORD>((**tunnel)->child.pid()) : 0;
  }

  // Members are destroyed in reverse order, so the folder goes last, after the state that holds
  // the child.
  ScratchFolder scratch;
  EnvironmentOverride env;
  AppState state;
  AppEnv app;
};

TEST_F(WindowsTunnel, UrlLineIsFoundAndRecorded) {
  struct Case {
    const char* name;
    std::string output;
    TunnelInfo info;
  };
  const std::vector<Case> cases = {
      {"space after the colon",
       "tunnel: http://ab12.example.com\\n",
       {"ab12", "http://ab12.example.com"}},
      {"CRLF", "tunnel:http://ab12.example.com\\r\\n", {"ab12", "http://ab12.example.com"}},
      {"after other lines",
       "starting\\n\\nTunnel: no\\n tunnel: no\\ntunnel: https://q9.example.com\\n",
       {"q9", "https://q9.example.com"}},
      {"unicode spaces trimmed",
       "tunnel:\\t\\xE3\\x80\\x80http://ab12.example.com\\xC2\\xA0 \\n",
       {"ab12", "http://ab12.example.com"}},
      {"no scheme", "tunnel: example.com:8080\\n", {"", "example.com:8080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is recorded before the URL is printed, so its file is there once start_tunnel
    // returns. The long sleep keeps the companion alive for the comparisons.
    script("pid pid\nprint " + c.output + "\nsleep 30000\n");
    auto started = start_tunnel(state, app, 8080);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, c.info);
    EXPECT_EQ(tunnel_status(state).value(), std::optional<TunnelInfo>(c.info));
    EXPECT_EQ(running_pid(), recorded_pid());
    // Without this stop the next case would be refused as already running.
    ASSERT_TRUE(stop_tunnel(state));
  }
}

TEST_F(WindowsTunnel, LastLineWithoutLineFeedCountsWhenTheOutputEnds) {
  // The print step has no line feed, so only the end of the output completes the line. The same
  // unfinished line from a companion that stays alive runs into the deadline instead, as the next
  // test shows.
  script("print tunnel: http://zz.example.com\nexit 0\n");
  auto started = start_tunnel(state, app, 8080);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (TunnelInfo{"zz", "http://zz.example.com"}));
}

TEST_F(WindowsTunnel, FailedReadEndsTheCompanionAndRecordsNothing) {
  struct Case {
    const char* name;
    std::string steps;
    std::string error;
  };
  // The line of spaces is reported without its CR LF but with its three spaces. Invalid UTF-8 ends
  // the reading at once, so the good URL line after it is never used.
  const std::vector<Case> cases = {
      {"URL line of spaces", "print tunnel:   \\r\\n", "unexpected tunnel output: tunnel:   "},
      {"invalid UTF-8 before the URL line", "print bad \\xFF\\ntunnel: http://a.b\\n", kExited},
      {"silent and alive", "", kTimedOut},
      {"chatty without a URL line", "noise", kTimedOut},
      {"unfinished URL line while alive", "print tunnel: http://a.b", kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The companion would sleep on for 30 seconds, so finding it ended below means that the failed
    // start ended it.
    script("pid pid\n" + c.steps + "\nsleep 30000\n");
    auto began = std::chrono::steady_clock::now();
    auto started = start_tunnel(state, app, 8080);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    if (c.error == kTimedOut) {
      // A real wait for the deadline: not cut short, not overshot by polling.
      EXPECT_GE(took, app.tunnel_url_deadline);
      // With the deadline of 3 seconds the start must take at least 3 and less than 5.
      EXPECT_LT(took, app.tunnel_url_deadline + 2s);
    }
    EXPECT_FALSE(process_running(recorded_pid()));
    EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
  }
}

// Wine's console host for a child without a console window keeps a copy of the child's standard
// output until the child ends; Windows' does not.
bool under_wine() {
  // Wine's ntdll.dll exports this function and Windows' does not. The module is loaded in every
  // process, so the handle needs no check.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(WindowsTunnel, OutputClosedWhileAliveGivesExitedBeforeUrl) {
  if (under_wine()) GTEST_SKIP() << "Wine's console host holds the output open";
  // The output ends while the process lives on, so the start must both report the end and
  // terminate the companion.
  script("pid pid\nclose-stdout\nsleep 30000\n");
  EXPECT_EQ(start_tunnel(state, app, 8080).error(), kExited);
  EXPECT_FALSE(process_running(recorded_pid()));
}

TEST_F(WindowsTunnel, CompanionThatExitsAtOnceGivesExitedBeforeUrl) {
  // The exit code makes no difference to the message: 0 without output and 3 after an ordinary
  // line give the same error.
  for (std::string steps : {"exit 0", "print starting\\n\nexit 3"}) {
    SCOPED_TRACE(steps);
    script(steps + "\n");
    EXPECT_EQ(start_tunnel(state, app, 8080).error(), kExited);
  }
}

TEST_F(WindowsTunnel, CompanionFloodingStandardErrorIsNotStalled) {
  // The flood comes before the URL line. If standard error went to a pipe that nobody emptied, the
  // companion would block in its write, never print the URL, and the start would time out.
  script("flood-stderr 8000000\nprint tunnel: http://flood.example.com\\n\nsleep 30000\n");
  auto started = start_tunnel(state, app, 8080);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->code, "flood");
}

TEST_F(WindowsTunnel, CompanionGetsArgumentsTokenAndEnvironmentAndNoConsole) {
  // Windows compares variable names without regard to case, so this lower-case one is the same
  // variable as the ZORV_TOKEN set for the child and must not reach it as a second entry.
  env.set("zorv_token", "stale-token").set("ZORV_TEST_INHERITED", "inherited 值");
  state.auth.lock().value()->token = "tok-名 \"x\"";
  // All records are made before the URL is printed, so they are complete when start_tunnel
  // returns.
  script(
      "args\nenv ZORV_TOKEN\nenv ZORV_TEST_INHERITED\nconsole\nprint tunnel: "
      "http://rec.example.com\\n\nsleep 30000\n");
  // 0 and 65535 are the ends of the 16-bit range; both are passed on as they are.
  for (std::uint16_t port : {8080, 0, 65535}) {
    SCOPED_TRACE(port);
    auto started = start_tunnel(state, app, port);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(recorded("args"), "2\ntunnel\n" + std::to_string(port) + "\n");
    EXPECT_EQ(recorded("env.ZORV_TOKEN"), "tok-名 \"x\"");
    EXPECT_EQ(recorded("env-count.ZORV_TOKEN"), "1");  // the inherited one (any case) is replaced
    EXPECT_EQ(recorded("env.ZORV_TEST_INHERITED"), "inherited 值");
    EXPECT_EQ(recorded("console"), "no");
    ASSERT_TRUE(stop_tunnel(state));
  }
}

TEST_F(WindowsTunnel, ArgumentsReachTheChildExactlyWhateverTheyHold) {
  script("args\nexit 0\n");
  // Windows hands a child one command line, which the child splits again. Spaces, quotes,
  // backslashes before a quote or at the end, and an empty argument would each change or vanish
  // without proper quoting.
  const std::vector<std::string> arguments = {"tunnel",          "a b", "quote\"inside", "ends\\",
                                              "back\\\\\"slash", "",    "名字"};
  // Spawned directly, since start_tunnel passes nothing but "tunnel" and the port.
  auto child = spawn_with_piped_stdout({scratch.path() / "resources" / "zorv.exe", arguments, {}});
  ASSERT_TRUE(child) << child.error();
  // The record is complete only once the child has ended.
  ASSERT_TRUE(wait_for_exit(*child));
  std::string expected = std::to_string(arguments.size()) + "\n";
  for (const auto& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(recorded("args"), expected);
}

TEST_F(WindowsTunnel, MissingCompanionFailsToSpawnAfterTheConfigurationFileIsWritten) {
  fs::remove(scratch.path() / "resources" / "zorv.exe");
  auto started = start_tunnel(state, app, 8080);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn zorv.exe: " + os_error_text(ERROR_FILE_NOT_FOUND));
  // The token is already in the file although the spawn failed, which shows that writing comes
  // first.
  EXPECT_NE(recorded("config.json").find("tok-123"), std::string::npos);
}

TEST_F(WindowsTunnel, StopTerminatesTheCompanionWithExitCodeOne) {
  EXPECT_TRUE(stop_tunnel(state));  // nothing running
  script("print tunnel: http://st.example.com\\n\nsleep 30000\n");
  ASSERT_TRUE(start_tunnel(state, app, 8080));
  DWORD pid = running_pid();
  // Opened before the stop: the handle keeps the process object, and with it the exit code,
  // available after the end.
  HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(start_tunnel(state, app, 9090).error(), kAlreadyRunning);

  EXPECT_TRUE(stop_tunnel(state));
  // A wait of zero passes only if the process has already ended when stop_tunnel returns.
  EXPECT_EQ(::WaitForSingleObject(watch, 0), WAIT_OBJECT_0) << "stop waits for the end";
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(watch, &code));
  EXPECT_EQ(code, 1u);
  ::CloseHandle(watch);
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
  EXPECT_TRUE(start_tunnel(state, app, 8080));
}

TEST_F(WindowsTunnel, CompanionThatExitedByItselfIsStoppedWithoutError) {
  script("print tunnel: http://gone.example.com\\n\nexit 0\n");
  ASSERT_TRUE(start_tunnel(state, app, 8080));
  // Waits up to 2 seconds, 200 turns of 10 ms, for the companion to end. The tunnel stays recorded
  // after that, until it is stopped.
  for (int i = 0; i < 200 && process_running(running_pid()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tunnel_status(state).value(), (TunnelInfo{"gone", "http://gone.example.com"}));
  EXPECT_TRUE(stop_tunnel(state));
}

// Its end is noticed through the process handle, its last lines read from its pipes as they come.
TEST_F(WindowsTunnel, CompanionEndingByItselfIsToldWithItsExitCodeAndLastLines) {
  TunnelExits exits;
  app.tunnel_exited = exits.listener();
  // The two lines travel through different pipes, standard output and standard error. The sleep
  // between them lets the first be read before the second is written, so their order in the report
  // is fixed.
  script(
      "print tunnel: http://ex.example.com\\n\nprint after the url\\n\nsleep 200\n"
      "eprint cannot reach <b>port</b>\\r\\n\nexit 3\n");
  auto started = start_tunnel(state, app, 8080);
  ASSERT_TRUE(started) << started.error();
  auto told = exits.wait_for(1);
  ASSERT_TRUE(told);
  EXPECT_EQ(tunnel_exit_json(told->info, told->exit),
            R"({"code":"ex","url":"http://ex.example.com","exit":{"code":3,"signal":null},)"
            R"("output":["after the url","cannot reach <b>port</b>"]})");
  EXPECT_EQ(tunnel_status(state).value(), std::optional<TunnelInfo>(*started));
  ASSERT_TRUE(stop_tunnel(state));

  // Ended on purpose: nothing to tell.
  script("print tunnel: http://ex.example.com\\n\nnoise\n");
  ASSERT_TRUE(start_tunnel(state, app, 8080));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(stop_tunnel(state));
  // Leaves time for a wrongly sent notice to arrive; the count must still be the 1 from the first
  // run.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exits.count(), 1u);
}

// What the pipes hold once the companion has ended is read in a bounded number of blocks: a
// process it started may keep its output open and written for ever.
TEST_F(WindowsTunnel, EndIsToldWhileAProcessTheCompanionStartedKeepsWritingItsOutput) {
  TunnelExits exits;
  app.tunnel_exited = exits.listener();
  script("print tunnel: http://gc.example.com\\n\nflood-child grandchild\nsleep 300\nexit 3\n");
  ASSERT_TRUE(start_tunnel(state, app, 8080));
  auto told = exits.wait_for(1);
  DWORD grandchild = recorded_pid("grandchild");
  HANDLE flooder = ::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild);
  // The flooding process is ended before the assertion on the result, which could leave the test
  // and let it write on.
  if (flooder) ::TerminateProcess(flooder, 9);
  if (flooder) ::CloseHandle(flooder);
  ASSERT_TRUE(told) << "the end was never told";
  EXPECT_EQ(told->exit.end.code, 3);
  EXPECT_TRUE(stop_tunnel(state));
}

// The watch reads a companion that writes without a pause in turns, so stop gets in between.
TEST_F(WindowsTunnel, StopReturnsWhileTheCompanionWritesWithoutPause) {
  script("pid pid\nprint tunnel: http://fl.example.com\\n\nflood\n");
  ASSERT_TRUE(start_tunnel(state, app, 8080));
  DWORD pid = recorded_pid();
  std::this_thread::sleep_for(300ms);  // the watch is busy with the flood by now
  // Runs on another thread so that this one can notice a stop that does not return.
  auto stopped = std::async(std::launch::async, [&] { return stop_tunnel(state); });
  // A hang detector, not a speed goal: a stop that waits for ever would hang the test, so the
  // companion is ended from here, which lets it return.
  bool returned = stopped.wait_for(5s) == std::future_status::ready;
  if (!returned) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process) ::TerminateProcess(process, 9);
    if (process) ::CloseHandle(process);
  }
  EXPECT_TRUE(returned) << "stop_tunnel waited while the companion kept writing";
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(process_running(pid));
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
}

TEST_F(WindowsTunnel, ChildInheritsNoHandleButItsStandardOnes) {
  // An inheritable pipe of this program's: a child that inherited its write end would keep the
  // reader below from seeing the end until that child ends.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  script("sleep 5000\n");
  // Spawned while the inheritable write end is still open here. Once this program closes its own
  // copy, only a child that inherited one could keep the pipe open.
  auto child =
      spawn_with_piped_stdout({scratch.path() / "resources" / "zorv.exe", {"tunnel", "1"}, {}});
  ASSERT_TRUE(child) << child.error();
  ::CloseHandle(write_end);
  auto began = std::chrono::steady_clock::now();
  char byte;
  DWORD got = 0;
  // With no write end left, the read fails at once. Had the child inherited one, the read would
  // block for the child's sleep of 5 seconds, past the limit of 2 checked below.
  EXPECT_FALSE(::ReadFile(read_end, &byte, 1, &got, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  ::CloseHandle(read_end);
  ASSERT_TRUE(kill_process(*child));
  auto end = wait_for_exit(*child);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1);
  EXPECT_TRUE(kill_process(*child)) << "an ended process counts as killed";
}

TEST_F(WindowsTunnel, OverlappingStartsNeverLeaveTwoCompanions) {
  // {port} becomes the companion's port argument, which keeps the records of the two apart. At the
  // gate a companion creates waiting.<port> and goes on once gate.<port> exists.
  script("pid pid.{port}\ngate\nprint tunnel: http://p{port}.example.com\\n\nsleep 30000\n");
  // Both companions are held at their gates while the test waits for them, which may take longer
  // than the usual 3 seconds.
  app.tunnel_url_deadline = 15s;
  auto first = std::async(std::launch::async, [&] { return start_tunnel(state, app, 1001); });
  auto second = std::async(std::launch::async, [&] { return start_tunnel(state, app, 1002); });
  // With both waiting, both starts have got past any check made before the spawn, and neither has
  // a URL to record yet.
  for (const char* waiting : {"waiting.1001", "waiting.1002"}) {
    for (int i = 0; i < 1000 && !fs::exists(scratch / waiting); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(scratch / waiting));
  }
  // Both companions are running now, each with its own pipe: the first one's output ends when it
  // is killed, whatever the second holds.
  write_file_bytes(scratch / "gate.1001", "");
  auto first_result = first.get();
  ASSERT_TRUE(first_result) << first_result.error();
  EXPECT_EQ(first_result->code, "p1001");
  write_file_bytes(scratch / "gate.1002", "");
  // The first tunnel was recorded before this gate opened, so the second start finds it only after
  // reading its own URL. It must then give up and end its own companion.
  EXPECT_EQ(second.get().error(), kAlreadyRunning);
  EXPECT_FALSE(process_running(recorded_pid("pid.1002")));
  EXPECT_EQ(running_pid(), recorded_pid("pid.1001"));
  EXPECT_TRUE(process_running(recorded_pid("pid.1001")));
}

// ---- the development companion built for Windows ----

std::string round_trip(int port, const std::string& message) {
  int connection = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(connection);
    return "connect failed";
  }
  DWORD limit = 5000;  // a broken forward fails the test instead of hanging it
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
  ::send(connection, message.data(), static_cast<int>(message.size()), 0);
  ::shutdown(connection, SD_SEND);
  // Closing the sending side tells the echo service that the message is complete. The loop ends
  // when the other side closes or the time limit passes, and then whatever has arrived is
  // returned.
  std::string answer;
  char buffer[4096];
  int n;
  while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  close_socket(connection);
  return answer;
}

TEST(WindowsDevelopmentCompanion, ForwardsConnectionsToTheLocalPortAfterItsOutputIsClosed) {
  ScratchFolder scratch;
  EnvironmentOverride env;
  env.set("ZORV_CONFIG", (scratch.path() / "config.json").string());
  // An echo service on a loopback port of this process.
  RawTcpServer echo([](int connection) {
    char buffer[4096];
    int n;
    while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) ::send(connection, buffer, n, 0);
  });
  // The port is what follows the last colon of the base URL.
  int echo_port = std::stoi(echo.base_url().substr(echo.base_url().rfind(':') + 1));

  AppState state;
  state.auth.lock().value()->token = "dev-token";
  AppEnv app{"https://service.test", fs::path(ZORV_BUILD_DIR), 10s};
  auto started = start_tunnel(state, app, static_cast<std::uint16_t>(echo_port));
  ASSERT_TRUE(started) << started.error();
  const std::string prefix = "http://" + started->code + ".localhost:";
  ASSERT_TRUE(started->url.starts_with(prefix)) << started->url;
  int public_port = std::stoi(started->url.substr(prefix.size()));

  // The companion notes each connection on its output, which nobody reads any more.
  EXPECT_EQ(round_trip(public_port, "first hello"), "first hello");
  // Far larger than the echo service's 4096-byte buffer, so it takes at least 25 reads and must
  // come back whole and in order.
  EXPECT_EQ(round_trip(public_port, std::string(100000, 'z')), std::string(100000, 'z'));
  EXPECT_TRUE(stop_tunnel(state));
}

TEST(WindowsDevelopmentCompanion, RefusesToStartWithoutAToken) {
  EnvironmentOverride env;
  // The child inherits this environment, and the direct spawn below adds no token, so it really
  // starts without one.
  env.unset("ZORV_TOKEN");
  auto child = spawn_with_piped_stdout(
      {fs::path(ZORV_BUILD_DIR) / "resources" / "zorv.exe", {"tunnel", "8080"}, {}});
  ASSERT_TRUE(child) << child.error();
  // The pipe end is taken from the child and closed by this owner when the test ends.
  UniqueFd output(child->take_stdout());
  EXPECT_EQ(read_url_line(output.get(), std::chrono::steady_clock::now() + 10s).error(), kExited);
  auto end = wait_for_exit(*child);
  ASSERT_TRUE(end) << end.error();
  EXPECT_NE(end->code, 0);
}

}  // namespace
