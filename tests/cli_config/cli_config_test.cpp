/*
 * Checks where the CLI config file is placed, how it is encoded as JSON, and how it is written to
 * disk. The path cases steer the choice through environment variables and compare the path
 * returned. The write tests aim the same variables at a scratch folder, call the writer, then read
 * back bytes, mode bits and folder entries. Expected contents come from the encoder, whose exact
 * output is pinned by tests of its own. The failure tests also check that an earlier file survives
 * and that no extra file stays beside it.
 */
#include "cli_config/cli_config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

std::filesystem::path password_database_home() { return ::getpwuid(::getuid())->pw_dir; }

// An optional left as nullopt unsets its variable, while "" sets it to empty text; the two lead to
// different paths.
struct PathCase {
  const char* name;
  std::optional<std::string> zorv_config;
  std::optional<std::string> xdg_config_home;
  std::filesystem::path expected;  // empty: the home folder's .config/zorv/config.json
};

// Names the case in test listings (rather than dumping its bytes).
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class CliConfigPathRule : public ::testing::TestWithParam<PathCase> {};

TEST_P(CliConfigPathRule, PicksTheFileByVariablePrecedence) {
  const PathCase& c = GetParam();
  EnvironmentOverride env;
  // A decoy: a lookup that trusted HOME would give a path below this folder and fail the
  // comparison.
  env.set("HOME", "/nonexistent-home-from-environment");
  // Both variables are set or unset in every case, so values inherited from the shell that runs
  // the tests cannot decide the result.
  c.zorv_config ? env.set("ZORV_CONFIG", *c.zorv_config) : env.unset("ZORV_CONFIG");
  c.xdg_config_home ? env.set("XDG_CONFIG_HOME", *c.xdg_config_home) : env.unset("XDG_CONFIG_HOME");

  auto path = cli_config_path();
  ASSERT_TRUE(path) << path.error();
  // An empty `expected` means the home path only while ZORV_CONFIG is unset. With ZORV_CONFIG set
  // to "", the empty path is itself the expected answer.
  std::filesystem::path expected = c.expected.empty() && !c.zorv_config
                                       ? password_database_home() / ".config/zorv/config.json"
                                       : c.expected;
  // Compared as text because path equality ignores doubled separators: "/cfg//zorv" equals
  // "/cfg/zorv" as a path but not as a string.
  EXPECT_EQ(path->string(), expected.string());
}

// The case names become test name suffixes, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliConfigPathRule,
    ::testing::Values(
        PathCase{"ZorvConfigWinsOverXdg", "/conf/cli.json", "/cfg", "/conf/cli.json"},
        PathCase{"ZorvConfigUsedUnchanged", "relative/dir/", "/cfg", "relative/dir/"},
        PathCase{"EmptyZorvConfigIsStillThePath", "", "/cfg", ""},
        PathCase{"ZorvConfigNotUtf8CountsAsUnset", "/conf/\xff.json", "/cfg",
                 "/cfg/zorv/config.json"},
        PathCase{"XdgJoinedWithZorvConfigJson", std::nullopt, "/cfg", "/cfg/zorv/config.json"},
        PathCase{"XdgWithTrailingSeparator", std::nullopt, "/cfg/", "/cfg/zorv/config.json"},
        PathCase{"EmptyXdgGivesRelativePath", std::nullopt, "", "zorv/config.json"},
        PathCase{"XdgNotUtf8FallsBackToHome", std::nullopt, "/cfg\xc3", ""},
        PathCase{"HomeFromPasswordDatabaseNotEnvironment", std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliConfigEncoding, PlainTokenGivesExactFourLines) {
  EXPECT_EQ(encode_cli_config({"https://api.zorv.app", "tok-123"}),
            "{\n  \"base_url\": \"https://api.zorv.app\",\n  \"token\": \"tok-123\"\n}");
}

TEST(CliConfigEncoding, EscapesQuotesBackslashesAndControlsKeepsUtf8AndSlash) {
  // The NUL is appended as a separate string because one inside the literal would end the
  // conversion from a C string early.
  std::string token = std::string("a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f") +
                      "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80" + std::string(1, '\0') + "z";
  EXPECT_EQ(encode_cli_config({"http://127.0.0.1:8080", token}),
            "{\n  \"base_url\": \"http://127.0.0.1:8080\",\n"
            "  \"token\": \"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80\\u0000z\"\n}");
}

class CliConfigWrite : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  EnvironmentOverride env;
  // ZORV_CONFIG outranks XDG_CONFIG_HOME, so writes land at `path` whatever the latter holds.
  void aim_at(const std::filesystem::path& path) { env.set("ZORV_CONFIG", path.string()); }
};

TEST_F(CliConfigWrite, CreatesMissingFoldersAndWritesOwnerOnlyFile) {
  auto path = scratch / "a/b/cli.json";
  aim_at(path);
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "t1"));
  EXPECT_EQ(read_file_bytes(path), encode_cli_config({"https://api.zorv.app", "t1"}));
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(CliConfigWrite, XdgFolderGetsZorvSubfolder) {
  // ZORV_CONFIG has to go first, or it would win over the XDG folder.
  env.unset("ZORV_CONFIG").set("XDG_CONFIG_HOME", (scratch / "cfg").string());
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "t1"));
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch / "cfg/zorv/config.json"));
}

TEST_F(CliConfigWrite, ReplacesOldFileWholeAndLeavesNoTemporaryFiles) {
  auto path = scratch / "cli.json";
  // The old file has an extra key and gets a wider mode, so the checks below fail if the writer
  // merges contents or keeps the old permissions.
  write_file_bytes(path, "{\"base_url\":\"https://other\",\"token\":\"old\",\"extra\":1}\n");
  ::chmod(path.c_str(), 0644);
  aim_at(path);
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "new"));
  EXPECT_EQ(read_file_bytes(path), encode_cli_config({"https://api.zorv.app", "new"}));
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The one entry is cli.json itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST_F(CliConfigWrite, SameLoginTwiceGivesIdenticalBytes) {
  auto path = scratch / "cli.json";
  aim_at(path);
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "same"));
  std::string first = read_file_bytes(path);
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "same"));
  EXPECT_EQ(read_file_bytes(path), first);
}

TEST_F(CliConfigWrite, FailuresCarrySystemMessageAndNumber) {
  write_file_bytes(scratch / "plain-file", "x");
  std::filesystem::create_directory(scratch / "a-folder");
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {scratch / "a-folder", "Is a directory (os error 21)"},
      {scratch / "plain-file/sub/cli.json", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    aim_at(c.path);
    auto written = write_cli_config("https://api.zorv.app", "t");
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
  }
  EXPECT_EQ(read_file_bytes(scratch / "plain-file"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "a-folder"), {}), 0);
}

// As a user that folder permissions bind (root is not one).
TEST_F(CliConfigWrite, UnwritableFolderLeavesEarlierFileAsItWas) {
  // The outcome comes back as one string: error text, file contents and folder listing, split by
  // "|".
  std::string outcome = run_unprivileged([] {
    ScratchFolder own;
    auto path = own / "locked/cli.json";
    std::filesystem::create_directory(own / "locked");
    // Written before the folder is locked: mode 0555 still allows listing and reading but no
    // creating or renaming inside.
    write_file_bytes(path, "earlier");
    ::chmod((own / "locked").c_str(), 0555);
    ::setenv("ZORV_CONFIG", path.c_str(), 1);
    auto written = write_cli_config("https://api.zorv.app", "t");
    std::string result =
        (written ? std::string("written") : written.error()) + "|" + read_file_bytes(path) + "|";
    for (const auto& entry : std::filesystem::directory_iterator(own / "locked"))
      result += entry.path().filename().string() + ",";
    ::chmod((own / "locked").c_str(), 0755);
    return result;
  });
  EXPECT_EQ(outcome, "Permission denied (os error 13)|earlier|cli.json,");
}

// A full disk, as far as this process can tell: writes beyond a small size fail (even for root).
TEST_F(CliConfigWrite, WriteFailingPartWayLeavesEarlierFileWhole) {
  auto path = scratch / "cli.json";
  write_file_bytes(path, "earlier");
  aim_at(path);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the oversized write fail with error 27
  // instead.
  auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops, so it can be raised again without privileges. The 100000-byte token
  // exceeds 4096 bytes, so the write cannot complete.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_cli_config("https://api.zorv.app", std::string(100000, 't'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_signal);
  // Limit and signal handler are restored before this point, since a failing ASSERT returns from
  // the test at once.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file_bytes(path), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1)
      << "no temporary file left";
}

TEST_F(CliConfigWrite, ConcurrentWritersNeverLeaveAMixedFile) {
  auto path = scratch / "cli.json";
  aim_at(path);
  std::string long_a(100000, 'a'), long_b(100000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // Eight threads write 20 times each, odd ones `long_a` and even ones `long_b`. A failed
      // ASSERT here leaves only this thread's lambda.
      for (int round = 0; round < 20; ++round)
        ASSERT_TRUE(write_cli_config("https://api.zorv.app", i % 2 ? long_a : long_b));
    });
  for (auto& writer : writers) writer.join();
  std::string bytes = read_file_bytes(path);
  // Either token may be written last, but the file must match one encoding in full.
  EXPECT_TRUE(bytes == encode_cli_config({"https://api.zorv.app", long_a}) ||
              bytes == encode_cli_config({"https://api.zorv.app", long_b}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

}  // namespace
