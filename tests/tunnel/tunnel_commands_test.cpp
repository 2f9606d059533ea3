// start_tunnel, tunnel_status and stop_tunnel against real child processes: small shell scripts
// placed where the program looks for its companion.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/commands.hpp"
#include "lock_faults.hpp"
#include "log/log.hpp"
#include "tunnel_exits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three tests compare a start_tunnel error with this text word for word, so rewording the message
// in the program means rewording it here as well.
constexpr const char* kAlreadyRunning = "A tunnel is already running. Stop it first.";
// SetUp puts this in the login state. One test also spells it out as a literal "tok-123" when it
// searches the configuration file, so the two must change together.
constexpr const char* kToken = "tok-123";

// A file that cannot be opened gives an empty string instead of an error, so a companion that
// never wrote its file shows up as a failed comparison in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates, so a loop over cases can replace the previous script. The temporary stream is closed
// at the end of the statement, which puts the bytes on disk before the caller sets permissions or
// starts the script.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// True once a process has ended and been reaped (its pid names nothing any more).
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Signal 0 delivers nothing and just probes the pid. A process that has ended but was not reaped
// still passes, so this is not the exact opposite of being alive.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gives each test a temporary folder, a logged-in state and an environment that points at both. A
// test writes a companion script, calls the commands on `state` and `env`, then compares what they
// return with the files the script left in `dir`.
class TunnelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and `dir` can
    // be taken from `pattern` only after the call.
    std::string pattern = (fs::temp_directory_path() / "zorv-tunnel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "resources");
    // The "home" folder is deliberately not created here: a test that finds this file written also
    // shows that start_tunnel makes the missing parent folder.
    config = dir / "home" / "zorv.json";
    ::setenv("ZORV_CONFIG", config.c_str(), 1);
    // The guard returned by lock() is a temporary, so the auth lock is held for this one statement
    // and is free again before a test calls a command.
    state.auth.lock().value()->token = kToken;
    env.service_base_url = "https://service.test";
    env.resource_dir = dir;
    // Short, because the time-out cases wait it out in full, yet it must leave a shell script
    // enough time to start and print its line.
    env.tunnel_url_deadline = 2s;
  }

  // The stop comes before the folder is deleted, so a companion left over from a test or from a
  // failed assertion is not still working there. Its result is dropped because the slot may be
  // empty or its lock poisoned by then.
  void TearDown() override {
    (void)stop_tunnel(state);
    fs::remove_all(dir);
  }

  // The companion: a shell script run in `dir` (so it can leave files there for the test).
  void write_companion(const std::string& body) {
    fs::path path = dir / "resources" / "zorv.exe";
    // The cd lets scripts use bare file names such as `pid` or `starts`, and the quotes keep a
    // folder name with spaces in one piece. If the folder is gone, the script ends with status 9
    // before it runs the body.
    write_file(path, "#!/bin/sh\ncd '" + dir.string() + "' || exit 9\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // A companion that records its pid, prints `output` (read from a file, so any bytes go) and
  // then stays alive without writing more.
  void write_printing_companion(const std::string& output) {
    write_file(dir / "output", output);
    // `exec` makes sleep take over the shell's process, so the pid written by `$$` stays the right
    // one and killing it leaves no separate sleep behind. The pid is written before the output, so
    // the file is complete once a URL line has been read.
    write_companion("echo $$ > pid\ncat output\nexec sleep 30");
  }

  pid_t recorded_pid(const std::string& name = "pid") {
    // stol stops at the line feed that echo adds. If the file is missing or empty it throws, which
    // fails the test instead of yielding a made-up pid.
    return static_cast<pid_t>(std::stol(read_file(dir / name)));
  }

  // Gives -1 when the lock is poisoned or no tunnel is recorded. Assert that the start succeeded
  // before handing the result to kill, which takes -1 to mean every process the caller may signal.
  pid_t running_companion_pid() {
    auto tunnel = state.tunnel.lock();
    return (tunnel && **tunnel) ? (**tunnel)->child.pid() : -1;
  }

  fs::path dir;
  fs::path config;
  // GoogleTest builds a new fixture object for each test, so no tunnel or login carries over
  // between tests. Cases looped over inside one test do share it and have to stop their tunnel
  // themselves.
  AppState state;
  AppEnv env;
};

TEST_F(TunnelCommands, UrlLineIsFoundAndRecorded) {
  struct Case {
    const char* name;
    std::string output;
    TunnelInfo info;
  };
  const std::vector<Case> cases = {
      {"space after the colon",
       "tunnel: http://ab12.example.com\n",
       {"ab12", "http://ab12.example.com"}},
      {"no space after the colon",
       "tunnel:http://ab12.example.com\n",
       {"ab12", "http://ab12.example.com"}},
      {"CRLF", "tunnel: http://ab12.example.com\r\n", {"ab12", "http://ab12.example.com"}},
      {"after other lines",
       "starting\n\nconnected\ntunnel: https://q9.example.com\n",
       {"q9", "https://q9.example.com"}},
      {"capital T and leading space are no URL lines",
       "Tunnel: http://no.example.com\n tunnel: http://no2.example.com\ntunnel: "
       "http://yes.example.com\n",
       {"yes", "http://yes.example.com"}},
      {"first URL line wins",
       "tunnel: http://first.x\ntunnel: http://second.x\n",
       {"first", "http://first.x"}},
      {"unicode spaces trimmed",
       "tunnel:\t\xE3\x80\x80http://ab12.example.com\xC2\xA0 \n",
       {"ab12", "http://ab12.example.com"}},
      {"no scheme", "tunnel: example.com:8080\n", {"", "example.com:8080"}},
      {"no dot", "tunnel: http://localhost:9000\n", {"localhost:9000", "http://localhost:9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_printing_companion(c.output);
    auto started = start_tunnel(state, env, 8080);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, c.info);
    auto status = tunnel_status(state);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, std::optional<TunnelInfo>(c.info));
    // The recorded child must be the script's own process, since this is the pid that a later stop
    // has to kill.
    EXPECT_EQ(running_companion_pid(), recorded_pid());
    // Without this the slot would stay taken and the next case would be refused as already
    // running.
    ASSERT_TRUE(stop_tunnel(state));
  }
}

TEST_F(TunnelCommands, LastLineWithoutLineFeedCountsWhenTheOutputEnds) {
  // printf adds no line feed and the script ends right after it, so the end of the output is what
  // completes the line. The same text from a companion that stays alive runs into the time limit
  // instead, as a case of FailedReadEndsTheCompanionAndRecordsNothing shows.
  write_companion("printf 'tunnel: http://zz.example.com'");
  auto started = start_tunnel(state, env, 8080);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (TunnelInfo{"zz", "http://zz.example.com"}));
}

TEST_F(TunnelCommands, LinesBeforeTheUrlLineGoToTheDebugLog) {
  std::vector<std::string> records;
  // The sink holds a reference to `records`, so it has to be removed before this test returns.
  set_log_sink(
      [&](LogLevel level, std::string_view message) {
        if (level == LogLevel::Debug) records.emplace_back(message);
      },
      LogLevel::Debug);
  write_printing_companion("first\n\nTunnel: x\ntunnel: http://ab.example.com\nafter\n");
  auto started = start_tunnel(state, env, 8080);
  // Done before the first assertion, because a failing ASSERT_TRUE leaves the function at once and
  // the sink would then outlive `records`.
  set_log_sink(nullptr, LogLevel::Off);
  ASSERT_TRUE(started) << started.error();
  // An empty line is logged as the bare prefix with its trailing space. The exact comparison also
  // rules out a record for the URL line itself.
  EXPECT_EQ(records,
            (std::vector<std::string>{"[zorv tunnel stdout] first", "[zorv tunnel stdout] ",
                                      "[zorv tunnel stdout] Tunnel: x"}));
}

TEST_F(TunnelCommands, FailedReadEndsTheCompanionAndRecordsNothing) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  // The same text covers a companion that closes its output, or prints invalid UTF-8, while it is
  // still alive: what counts is that reading ended without a URL line.
  const std::string exited = "zorv.exe exited before printing tunnel URL";
  const std::string timed_out = "timed out waiting for tunnel URL";
  // The rejected URL line is quoted without its line ending but with its spaces, hence the three
  // blanks at the end of the first error. In the third case the byte 0xFF (octal 377) can never
  // occur in UTF-8, and the good URL line after it must not be picked up.
  const std::vector<Case> cases = {
      {"URL line of spaces", "printf 'tunnel:   \\r\\n'", "unexpected tunnel output: tunnel:   "},
      {"URL line with nothing after the colon", "printf 'tunnel:\\n'",
       "unexpected tunnel output: tunnel:"},
      {"invalid UTF-8 before the URL line", "printf 'bad \\377\\ntunnel: http://a.b\\n'", exited},
      {"output closed while alive", "exec >&-", exited},
      {"silent and alive", ":", timed_out},
      {"chatty without a URL line", "while :; do echo noise; sleep 0.1; done", timed_out},
      {"unfinished URL line while alive", "printf 'tunnel: http://a.b'", timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Apart from the endless noise loop, the scripts end in a 30 second sleep, so a companion
    // found dead below was ended by start_tunnel and did not finish by itself.
    write_companion("echo $$ > pid\n" + c.script + "\nexec sleep 30");
    auto began = std::chrono::steady_clock::now();
    auto started = start_tunnel(state, env, 8080);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // A time-out must not be reported early. The noisy case also shows that arriving lines do not
    // push the deadline back: it prints every 0.1 s and would otherwise never return.
    if (c.error == timed_out) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, env.tunnel_url_deadline);
    }
    // Checked straight after the return, so start_tunnel must have both killed and reaped the
    // companion before it reports the failure.
    EXPECT_TRUE(process_gone(recorded_pid()));
    EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
  }
}

TEST_F(TunnelCommands, CompanionThatExitsAtOnceGivesExitedBeforeUrl) {
  // One script prints nothing and the other a line that is no URL line; their exit statuses 0 and
  // 3 make no difference to the message.
  for (std::string script : {"exit 0", "echo starting; exit 3"}) {
    SCOPED_TRACE(script);
    write_companion(script);
    auto started = start_tunnel(state, env, 8080);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "zorv.exe exited before printing tunnel URL");
  }
}

TEST_F(TunnelCommands, CompanionFloodingStandardErrorIsNotStalled) {
  // Eight million bytes are far more than a pipe holds. If the error stream were a pipe that
  // nobody emptied, head would block and the URL line after it would never be printed.
  write_companion(
      "head -c 8000000 /dev/zero >&2\necho 'tunnel: http://flood.example.com'\nexec sleep 30");
  auto started = start_tunnel(state, env, 8080);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->code, "flood");
}

// The most this process has ever held in memory, in KiB.
long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in KiB. It is a high-water mark that never falls, so a difference of
  // two readings shows just the growth beyond the earlier peak.
  return usage.ru_maxrss;
}

TEST_F(TunnelCommands, EndlessFirstLineKeepsMemoryFlat) {
  // 1 GiB without a line feed, then the URL line on a line of its own, or on the same line (where
  // it is no URL line, so the start runs into its time limit).
  struct Case {
    const char* name;
    std::string after_zeros;
    const char* error;
  };
  // The extra `echo` in the first case ends the line of zeros, so the URL line starts afresh. In
  // the second the URL text is glued to the zeros and does not begin a line.
  const Case cases[] = {
      {"URL line after it", "echo; echo 'tunnel: http://big.example.com'", nullptr},
      {"URL text at its end", "echo 'tunnel: http://big.example.com'",
       "timed out waiting for tunnel URL"},
  };
  // Generous, since a whole GiB has to pass through the pipe before the URL line arrives.
  env.tunnel_url_deadline = 60s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case expected to time out gets a shorter wait. `env` is not set back afterwards, so such
    // cases have to come last in the table.
    if (c.error) env.tunnel_url_deadline = 8s;
    write_companion("head -c 1073741824 /dev/zero\n" + c.after_zeros + "\nexec sleep 60");
    long before = peak_memory_kib();
    auto started = start_tunnel(state, env, 8080);
    // The line is 1048576 KiB long and the allowed growth is 32768 KiB, a thirty-second of it, so
    // keeping the whole line in memory would fail here.
    EXPECT_LT(peak_memory_kib() - before, 32 * 1024);
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
    } else {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(started->code, "big");
      ASSERT_TRUE(stop_tunnel(state));
    }
  }
}

TEST_F(TunnelCommands, CompanionSeesTunnelAndPortArgumentsAndTheToken) {
  ::setenv("ZORV_TOKEN", "stale-token", 1);
  ::setenv("ZORV_TEST_INHERITED", "inherited value", 1);
  // The URL line is printed last, so the four files are complete by the time start_tunnel returns.
  // The token count looks for a second ZORV_TOKEN entry left beside the new one.
  write_companion(
      "printf '%s\\n' \"$#\" \"$@\" > args\n"
      "printf '%s' \"$ZORV_TOKEN\" > token\n"
      "env | grep -c '^ZORV_TOKEN=' > token_count\n"
      "printf '%s' \"$ZORV_TEST_INHERITED\" > inherited\n"
      "echo 'tunnel: http://rec.example.com'\nexec sleep 30");
  // 0 and 65535 are the ends of the 16-bit range and must reach the companion as plain decimal
  // text.
  for (std::uint16_t port : {8080, 0, 65535}) {
    SCOPED_TRACE(port);
    auto started = start_tunnel(state, env, port);
    ASSERT_TRUE(started) << started.error();
    // The leading 2 is the argument count; for port 8080 the file reads 2, tunnel and 8080 on
    // three lines.
    EXPECT_EQ(read_file(dir / "args"), "2\ntunnel\n" + std::to_string(port) + "\n");
    EXPECT_EQ(read_file(dir / "token"), kToken);
    EXPECT_EQ(read_file(dir / "token_count"), "1\n");
    EXPECT_EQ(read_file(dir / "inherited"), "inherited value");
    ASSERT_TRUE(stop_tunnel(state));
  }
  ::unsetenv("ZORV_TOKEN");
  ::unsetenv("ZORV_TEST_INHERITED");
}

TEST_F(TunnelCommands, StartWritesTheConfigurationFileWithBaseUrlAndToken) {
  write_companion("echo 'tunnel: http://cfg.example.com'\nexec sleep 30");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  std::string written = read_file(config);
  // The match includes the single space after the colon, so a change in how the JSON is laid out
  // breaks it even if the values stay right.
  EXPECT_NE(written.find("\"base_url\": \"https://service.test\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"token\": \"tok-123\""), std::string::npos) << written;
}

TEST_F(TunnelCommands, MissingCompanionFailsToSpawnAfterTheConfigurationFileIsWritten) {
  auto started = start_tunnel(state, env, 8080);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn zorv.exe: No such file or directory (os error 2)");
  // The spawn failed, yet the token is in the file, which fixes the order: configuration first,
  // then the companion.
  EXPECT_NE(read_file(config).find(kToken), std::string::npos);
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
}

TEST_F(TunnelCommands, CompanionWithoutExecutePermissionFailsToSpawn) {
  write_companion("echo 'tunnel: http://x.y'");
  // Takes the execute bit away from everybody, so the start is refused even when the tests run as
  // root.
  fs::permissions(dir / "resources" / "zorv.exe", fs::perms::owner_read | fs::perms::owner_write);
  auto started = start_tunnel(state, env, 8080);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn zorv.exe: Permission denied (os error 13)");
}

TEST_F(TunnelCommands, TokenWithNulIsNeverHandedOverCutShort) {
  write_companion("echo started >> starts\necho 'tunnel: http://x.example.com'\nexec sleep 30");
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // "abc". An environment entry ends there too, so the companion would have received those three
  // characters as its token.
  state.auth.lock().value()->token = std::string("abc\0def", 7);
  auto started = start_tunnel(state, env, 8080);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "failed to spawn zorv.exe: the environment variable ZORV_TOKEN would contain a NUL "
            "character");
  EXPECT_FALSE(fs::exists(dir / "starts"));
}

TEST_F(TunnelCommands, RefusalsBeforeTheStartLeaveTheCompanionUnstarted) {
  write_companion("echo started >> starts\necho 'tunnel: http://x.example.com'\nexec sleep 30");
  // Each run of the script appends one line to `starts`, so an empty result means that it never
  // ran.
  auto starts = [&] { return fs::exists(dir / "starts") ? read_file(dir / "starts") : ""; };

  // Works on a copy, so the later checks in this test still have a usable resource folder.
  AppEnv no_resource_dir = env;
  no_resource_dir.resource_dir = std::unexpected(std::string("no executable path"));
  EXPECT_EQ(start_tunnel(state, no_resource_dir, 8080).error(),
            "cannot resolve resource path: no executable path");

  AppState logged_out;
  EXPECT_EQ(start_tunnel(logged_out, env, 8080).error(), "请先登录后再启动隧道");
  // Covers the refusal over the resource folder above as well: had either of the two starts
  // written the file, it would exist by now.
  EXPECT_FALSE(fs::exists(config));  // no token, so the configuration file is not touched

  ::setenv("ZORV_CONFIG", dir.c_str(), 1);  // a folder: the file cannot be written
  auto unwritable = start_tunnel(state, env, 8080);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("无法写入登录信息: ")) << unwritable.error();
  // A longer text than the prefix means that a reason follows it, without tying the test to its
  // wording.
  EXPECT_GT(unwritable.error().size(), std::string("无法写入登录信息: ").size());
  EXPECT_EQ(starts(), "");
}

TEST_F(TunnelCommands, SecondStartIsRefusedWhileATunnelIsRecorded) {
  write_companion("echo started >> starts\necho 'tunnel: http://one.example.com'\nexec sleep 30");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  pid_t first = running_companion_pid();

  EXPECT_EQ(start_tunnel(state, env, 9090).error(), kAlreadyRunning);
  {  // The refusal comes before the login check.
    // The guard goes at the closing brace, so the next start_tunnel call finds the auth lock free.
    auto auth = state.auth.lock();
    (*auth)->token.reset();
  }
  EXPECT_EQ(start_tunnel(state, env, 9090).error(), kAlreadyRunning);

  // A single line means that neither refused start got as far as running the script.
  EXPECT_EQ(read_file(dir / "starts"), "started\n");
  EXPECT_TRUE(process_running(first));
  EXPECT_EQ(tunnel_status(state).value(), (TunnelInfo{"one", "http://one.example.com"}));
}

TEST_F(TunnelCommands, StopEndsTheCompanionAndEmptiesTheSlot) {
  EXPECT_TRUE(stop_tunnel(state));  // nothing running: succeeds and changes nothing
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);

  write_companion("echo 'tunnel: http://st.example.com'\nexec sleep 30");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  // Taken before the stop, because the slot that holds the pid is empty afterwards.
  pid_t companion = running_companion_pid();
  ASSERT_TRUE(process_running(companion));

  EXPECT_TRUE(stop_tunnel(state));
  EXPECT_TRUE(process_gone(companion));
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
  EXPECT_TRUE(stop_tunnel(state));  // second stop: nothing left to do

  auto again = start_tunnel(state, env, 8080);  // a new start is allowed again
  ASSERT_TRUE(again) << again.error();
}

TEST_F(TunnelCommands, CompanionThatExitedByItselfStaysReportedUntilStop) {
  write_companion("echo 'tunnel: http://gone.example.com'\nexit 0");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  pid_t companion = running_companion_pid();
  siginfo_t info{};
  // Blocks until the companion has ended, so no sleep is needed. WNOWAIT leaves its exit status in
  // place for stop_tunnel to collect; a plain wait would make that stop fail with "No child
  // processes".
  ASSERT_EQ(::waitid(P_PID, companion, &info, WEXITED | WNOWAIT), 0);  // ended, left unreaped

  EXPECT_EQ(tunnel_status(state).value(), (TunnelInfo{"gone", "http://gone.example.com"}));
  EXPECT_EQ(start_tunnel(state, env, 8080).error(), kAlreadyRunning);
  EXPECT_TRUE(stop_tunnel(state));
  EXPECT_TRUE(process_gone(companion));
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
}

TEST_F(TunnelCommands, FailedStopStillEmptiesTheSlot) {
  write_companion("echo 'tunnel: http://lost.example.com'\nexec sleep 30");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  // Someone else kills and reaps the companion behind the program's back.
  pid_t companion = running_companion_pid();
  ASSERT_EQ(::kill(companion, SIGKILL), 0);
  // Collects the exit status here, so the wait inside stop_tunnel finds no such child and gets
  // error 10, ECHILD.
  ASSERT_EQ(::waitpid(companion, nullptr, 0), companion);

  EXPECT_EQ(stop_tunnel(state).error(), "failed to kill tunnel: No child processes (os error 10)");
  EXPECT_EQ(tunnel_status(state).value(), std::nullopt);
  // A start that succeeds shows the slot is really free, although the stop before it reported an
  // error.
  EXPECT_TRUE(start_tunnel(state, env, 8080));
}

// Companions that hold back their URL line until the test writes to their gate (a FIFO named
// after their port), so the test can act while a start is between its first check and the store.
class GatedStarts : public TunnelCommands {
 protected:
  void SetUp() override {
    TunnelCommands::SetUp();
    // `$1` is the word "tunnel" and `$2` the port, so each companion has files of its own. Opening
    // a FIFO for reading blocks until something opens it for writing, which holds the script there
    // before its URL line.
    write_companion(
        "echo $$ > pid.$2\n"
        "read go < gate.$2\n"
        "echo \"tunnel: http://p$2.example.com\"\n"
        "exec sleep 30");
  }

  std::future<Result<TunnelInfo>> start_in_background(std::uint16_t port) {
    std::string gate = (dir / ("gate." + std::to_string(port))).string();
    // The FIFO must exist before the companion runs. With the file missing, `read` would fail and
    // the script would go on to print its URL line at once.
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // std::launch::async forces a separate thread. A deferred call would not run until get(), and
    // the test would wait for a companion that was never started.
    return std::async(std::launch::async, [this, port] { return start_tunnel(state, env, port); });
  }

  // Returns once that port's companion is running and waiting at its gate.
  int wait_for_companion(std::uint16_t port) {
    // Opening a FIFO for writing blocks until the script opens the other end, so no polling is
    // needed. O_CLOEXEC keeps the descriptor out of a companion spawned later.
    return ::open((dir / ("gate." + std::to_string(port))).c_str(), O_WRONLY | O_CLOEXEC);
  }

  void open_gate(int gate) {
    // The line feed is what lets the script's `read` return.
    EXPECT_EQ(::write(gate, "go\n", 3), 3);
    ::close(gate);
  }
};

TEST_F(GatedStarts, OverlappingStartsNeverLeaveTwoCompanions) {
  auto first = start_in_background(1001);
  auto second = start_in_background(1002);
  int first_gate = wait_for_companion(1001);
  int second_gate = wait_for_companion(1002);  // both starts are past their first check now

  open_gate(first_gate);
  // Waiting for the first result before opening the second gate settles which start wins: the slot
  // is already filled when the second one comes to store its tunnel.
  auto first_result = first.get();
  ASSERT_TRUE(first_result) << first_result.error();
  EXPECT_EQ(first_result->code, "p1001");

  open_gate(second_gate);
  EXPECT_EQ(second.get().error(), kAlreadyRunning);

  // The losing start has to end the companion it had already spawned, or that process would run on
  // with nothing recording it.
  EXPECT_TRUE(process_gone(recorded_pid("pid.1002")));
  EXPECT_EQ(running_companion_pid(), recorded_pid("pid.1001"));
  EXPECT_TRUE(process_running(recorded_pid("pid.1001")));
  EXPECT_EQ(tunnel_status(state).value(), first_result.value());
}

TEST_F(GatedStarts, LockPoisonedDuringTheStartEndsTheCompanion) {
  auto start = start_in_background(1001);
  int gate = wait_for_companion(1001);
  // At this moment the companion runs but is not recorded yet. With the lock poisoned it never can
  // be, so no later stop would find it and the start has to end it itself.
  fail_while_holding(state.tunnel);
  open_gate(gate);
  EXPECT_EQ(start.get().error(), "state lock poisoned");
  EXPECT_TRUE(process_gone(recorded_pid("pid.1001")));
}

TEST_F(TunnelCommands, PoisonedLocksRefuseWithoutStartingTheCompanion) {
  write_companion("echo started >> starts\necho 'tunnel: http://x.example.com'\nexec sleep 30");

  fail_while_holding(state.auth);
  EXPECT_EQ(start_tunnel(state, env, 8080).error(), "state lock poisoned");
  EXPECT_TRUE(tunnel_status(state));  // the other lock is unaffected

  // A second state, because the poisoned auth lock in `state` would give the same error and hide
  // what the tunnel lock does.
  AppState tunnel_poisoned;
  tunnel_poisoned.auth.lock().value()->token = kToken;
  fail_while_holding(tunnel_poisoned.tunnel);
  EXPECT_EQ(start_tunnel(tunnel_poisoned, env, 8080).error(), "state lock poisoned");
  EXPECT_EQ(tunnel_status(tunnel_poisoned).error(), "state lock poisoned");
  EXPECT_EQ(stop_tunnel(tunnel_poisoned).error(), "state lock poisoned");

  EXPECT_FALSE(fs::exists(dir / "starts"));
}

// The tunnel commands with the program's event loop running, as it runs in the program: the
// companion's output is read and its end noticed there.
class WatchedTunnelCommands : public TunnelCommands {
 protected:
  void SetUp() override {
    TunnelCommands::SetUp();
    // Set before a test can start a tunnel, so `exits` hears of the companion's end from the first
    // start on.
    env.tunnel_exited = exits.listener();
    // Null selects GLib's default main context, the same one the flood test attaches its timer to.
    loop = g_main_loop_new(nullptr, FALSE);
    loop_thread = std::thread([this] { g_main_loop_run(loop); });
  }
  // The tunnel is stopped while the loop still runs. The loop is then told to quit and its thread
  // joined before the last reference goes, since that thread uses the loop until it returns.
  void TearDown() override {
    TunnelCommands::TearDown();
    g_main_loop_quit(loop);
    loop_thread.join();
    g_main_loop_unref(loop);
  }
  TunnelExits exits;
  GMainLoop* loop = nullptr;
  std::thread loop_thread;
};

TEST_F(WatchedTunnelCommands, CompanionFloodingItsOutputLeavesTheWindowItsTurnAndStopsAtOnce) {
  write_companion("echo $$ > pid\necho 'tunnel: http://flood.example.com'\nexec yes 'flood line'");
  auto started = start_tunnel(state, env, 8080);
  ASSERT_TRUE(started) << started.error();
  // A timer at the priority of the window's drawing keeps firing while the flood goes on.
  std::atomic<int> ticks = 0;
  // At 10 ms the timer can fire about 100 times in the second measured. The loop thread counts and
  // the test thread reads, hence the atomic.
  GSource* timer = g_timeout_source_new(10);
  // In GLib a larger number is a lower priority. This one is 120, so a source at the default
  // priority 0 that is ready all the time would be served first and starve the timer.
  g_source_set_priority(timer, G_PRIORITY_HIGH_IDLE + 20);
  // The plus sign turns the lambda, which captures nothing, into the plain function pointer GLib
  // takes; `ticks` goes in through the data pointer instead.
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        ++*static_cast<std::atomic<int>*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks, nullptr);
  g_source_attach(timer, nullptr);
  std::this_thread::sleep_for(1s);
  // Detaches the timer from the loop, as its callback writes to a local variable of this test. The
  // unref after it gives up the reference that g_timeout_source_new returned.
  g_source_destroy(timer);
  g_source_unref(timer);
  EXPECT_GE(ticks.load(), 50);  // of 100; reading without a bound left it about 20

  pid_t companion = recorded_pid();
  ASSERT_TRUE(stop_tunnel(state));
  EXPECT_TRUE(process_gone(companion));
  EXPECT_EQ(exits.count(), 0u);
}

TEST_F(WatchedTunnelCommands, CompanionEndingByItselfIsToldWithHowItEndedAndItsLastLines) {
  std::string long_output;
  for (int i = 0; i < 4000; ++i)
    long_output += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  write_file(dir / "long", long_output);
  struct Case {
    const char* name;
    std::string script;
    bool kill;  // the test kills it
    // Either the flag is true and the code is the exit status, or it is false and the code is the
    // signal number.
    ProcessEnd end;
    std::vector<std::string> output;  // empty: checked by size
  };
  // The short sleep in the first case lets the line on standard output be read before the one on
  // the error stream, which fixes their order in the report. The markup characters are there to
  // show that the text is passed on unescaped and without its CRLF.
  const Case cases[] = {
      {"exits with a message on its error stream",
       "echo 'tunnel: http://ex.example.com'\necho 'after the url'\nsleep 0.2\n"
       "printf 'cannot reach <b>port</b> & more\\r\\n' >&2\nexit 3",
       false,
       {true, 3},
       {"after the url", "cannot reach <b>port</b> & more"}},
      {"killed",
       "echo $$ > pid\necho 'tunnel: http://ex.example.com'\nexec sleep 30",
       true,
       {false, SIGKILL},
       {}},
      {"writes 200 KB then exits",
       "echo 'tunnel: http://ex.example.com'\ncat long\nexit 1",
       false,
       {true, 1},
       {}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    write_companion(c.script);
    auto started = start_tunnel(state, env, 8080);
    ASSERT_TRUE(started) << started.error();
    if (c.kill) {
      ASSERT_EQ(::kill(recorded_pid(), SIGKILL), 0);
    }

    // `exits` keeps counting across the cases, so case 0 waits for the first report, case 1 for
    // the second and case 2 for the third.
    auto told = exits.wait_for(n + 1);
    ASSERT_TRUE(told) << "never told";
    EXPECT_EQ(told->info, *started);
    EXPECT_EQ(told->exit.end.exited, c.end.exited);
    EXPECT_EQ(told->exit.end.code, c.end.code);
    if (n == 2) {
      std::size_t bytes = 0;
      for (const auto& line : told->exit.output) bytes += line.size();
      // Twenty of these 50-byte lines make 1000 bytes, so with this output the line limit is
      // reached well before the 4096 bytes.
      EXPECT_LE(told->exit.output.size(), 20u);
      EXPECT_LE(bytes, 4096u);
      ASSERT_FALSE(told->exit.output.empty());
      // The kept part is the end of the output, and the report has to wait until the last line was
      // read even though the process may be gone by then.
      EXPECT_EQ(told->exit.output.back(), "line 3999 " + std::string(40, 'x'));
    } else {
      EXPECT_EQ(told->exit.output, c.output);
    }
    // The tunnel stays recorded until it is stopped, and a page asking later hears the same.
    EXPECT_EQ(tunnel_status(state).value(), std::optional<TunnelInfo>(*started));
    auto report = tunnel_exit(state);
    // Two levels: the outer result fails when the command fails, the inner optional is empty while
    // there is no exit to report.
    ASSERT_TRUE(report && *report);
    EXPECT_EQ((*report)->exit.output, told->exit.output);
    if (n == 0) {
      EXPECT_EQ(run_command("tunnel_exit", "{}", state, env).json,
                R"({"code":"ex","url":"http://ex.example.com","exit":{"code":3,"signal":null},)"
                R"("output":["after the url","cannot reach <b>port</b> & more"]})");
    }
    if (n == 1) {
      // Mirror image of the first case: for a killed companion the signal is filled in and the
      // code is null.
      EXPECT_EQ(tunnel_exit_json(told->info, told->exit),
                R"({"code":"ex","url":"http://ex.example.com",)"
                R"("exit":{"code":null,"signal":9},"output":[]})");
    }
    ASSERT_TRUE(stop_tunnel(state));
    // Stopping also clears the stored report, so a page asking afterwards does not hear of the old
    // tunnel.
    EXPECT_EQ(tunnel_exit(state).value(), std::nullopt);
  }
  EXPECT_EQ(exits.count(), std::size(cases));
}

TEST_F(WatchedTunnelCommands, CompanionEndedByStopOrStillRunningIsNotToldAsExited) {
  write_companion("echo 'tunnel: http://ex.example.com'\nwhile :; do echo tick; sleep 0.05; done");
  ASSERT_TRUE(start_tunnel(state, env, 8080));
  // Leaves time for about six ticks, so the loop has read output from a live companion before the
  // check.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tunnel_exit(state).value(), std::nullopt);
  ASSERT_TRUE(stop_tunnel(state));
  // A wrong report would come from the loop thread a little later, so the count is read after a
  // pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exits.count(), 0u);
}

}  // namespace
