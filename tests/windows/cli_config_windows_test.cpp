// The configuration file on Windows: its path from the environment or the profile known folder
// joined with "\", its exact bytes on disk, and the system's error texts.
#include <windows.h>
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli_config/cli_config.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::wstring profile_folder() {
  wchar_t* folder = nullptr;
  EXPECT_EQ(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder), S_OK);
  // The text is copied out before the buffer is freed. The check above only records a failure and
  // carries on, so a null pointer has to become empty text here: building a wstring from null is
  // undefined.
  std::wstring text = folder ? folder : L"";
  ::CoTaskMemFree(folder);
  return text;
}

// Sets a variable to UTF-16 text that may not be valid Unicode (a lone surrogate).
void set_wide_variable(const wchar_t* name, const std::wstring& value) {
  ::SetEnvironmentVariableW(name, value.c_str());
}

struct PathCase {
  const char* name;
  std::optional<std::string> zorv_config;
  std::optional<std::string> xdg_config_home;
  std::string expected;  // empty: <profile>\.config\zorv\config.json
};

// GoogleTest finds this by argument type and prints the case's name in a failure instead of a dump
// of its bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WindowsCliConfigPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(WindowsCliConfigPath, PicksTheFileAndJoinsWithBackslashes) {
  const PathCase& c = GetParam();
  EnvironmentOverride env;
  // Decoys: a path built from either variable would differ from the known folder's and fail the
  // last case.
  env.set("USERPROFILE", "D:\\not-the-profile").set("HOME", "D:\\not-home");
  // Both variables are set or cleared in every case, so values inherited from the machine cannot
  // decide the result.
  c.zorv_config ? env.set("ZORV_CONFIG", *c.zorv_config) : env.unset("ZORV_CONFIG");
  c.xdg_config_home ? env.set("XDG_CONFIG_HOME", *c.xdg_config_home) : env.unset("XDG_CONFIG_HOME");
  auto path = cli_config_path();
  ASSERT_TRUE(path) << path.error();
  std::string expected = c.expected;
  // An empty expectation has two meanings, told apart by ZORV_CONFIG. Set to "", it expects the
  // empty path itself; unset, the profile path is filled in.
  if (expected.empty() && !c.zorv_config)
    expected = path_to_utf8(fs::path(profile_folder())) + "\\.config\\zorv\\config.json";
  EXPECT_EQ(path_to_utf8(*path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCliConfigPath,
    ::testing::Values(
        PathCase{"ZorvConfigUsedUnchanged", "D:\\conf\\cli.json", "C:\\cfg", "D:\\conf\\cli.json"},
        PathCase{"EmptyZorvConfigIsStillThePath", "", "C:\\cfg", ""},
        PathCase{"XdgJoinedWithZorvConfigJson", std::nullopt, "C:\\cfg",
                 "C:\\cfg\\zorv\\config.json"},
        PathCase{"XdgWithTrailingSeparator", std::nullopt, "C:\\cfg\\",
                 "C:\\cfg\\zorv\\config.json"},
        PathCase{"EmptyXdgGivesRelativePath", std::nullopt, "", "zorv\\config.json"},
        PathCase{"NonAsciiXdg", std::nullopt, "C:\\配置", "C:\\配置\\zorv\\config.json"},
        PathCase{"ProfileFromKnownFolderNotEnvironment", std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsCliConfigPathRule, VariableThatIsNotValidUnicodeCountsAsUnset) {
  EnvironmentOverride env;
  env.set("XDG_CONFIG_HOME", "C:\\cfg").set("ZORV_CONFIG", "x");
  // 0xD800 opens a surrogate pair, but "." follows it, so the value has no UTF-8 form. It replaces
  // "x", and the path expected below can then come only from XDG_CONFIG_HOME.
  set_wide_variable(L"ZORV_CONFIG", std::wstring(L"C:\\conf\\") + wchar_t(0xD800) + L".json");
  auto path = cli_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path_to_utf8(*path), "C:\\cfg\\zorv\\config.json");
}

TEST(WindowsCliConfigWrite, WritesExactBytesUnderTheProfileCreatingItsFolders) {
  EnvironmentOverride env;
  env.unset("ZORV_CONFIG").unset("XDG_CONFIG_HOME");
  fs::path config = fs::path(profile_folder()) / L".config";
  // Deletes the whole .config folder of the account running the test, so the write has to create
  // both levels.
  fs::remove_all(config);
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "tok-\"名\"\\"));
  // Spelled out byte by byte: quotes and the backslash are escaped, 名 stays as UTF-8, lines end in
  // a bare LF and none follows the brace. Text-mode output would add CRs and fail.
  EXPECT_EQ(read_file_bytes(config / L"zorv" / L"config.json"),
            "{\n  \"base_url\": \"https://api.zorv.app\",\n  \"token\": \"tok-\\\"名\\\"\\\\\"\n}");
  // The second token takes 6 bytes against 13 for the first once escaped, so overwriting without
  // truncation would leave a tail.
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "second"));
  EXPECT_EQ(read_file_bytes(config / L"zorv" / L"config.json"),
            encode_cli_config({"https://api.zorv.app", "second"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(config / L"zorv"), {}), 1)
      << "no temporary file left";
  fs::remove_all(config);
}

TEST(WindowsCliConfigWrite, NonAsciiPathReachesTheFileSystem) {
  ScratchFolder scratch;
  EnvironmentOverride env;
  fs::path target = scratch.path() / L"配置" / L"cli.json";
  env.set("ZORV_CONFIG", path_to_utf8(target));
  ASSERT_TRUE(write_cli_config("https://api.zorv.app", "t"));
  // Checked through the wide path, so a file created under a wrongly decoded name is not found.
  EXPECT_TRUE(fs::is_regular_file(target));
}

TEST(WindowsCliConfigWrite, FailuresCarryTheSystemMessageAndWindowsErrorNumber) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "plain-file", "x");
  fs::create_directory(scratch / "a-folder");
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {(scratch / "a-folder").string(), ERROR_ACCESS_DENIED},
      {(scratch / "plain-file" / "sub" / "cli.json").string(), ERROR_ALREADY_EXISTS},
  };
  EnvironmentOverride env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    env.set("ZORV_CONFIG", c.path);
    auto written = write_cli_config("https://api.zorv.app", "t");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), os_error_text(c.error));
    EXPECT_TRUE(written.error().ends_with(" (os error " + std::to_string(c.error) + ")"))
        << written.error();
    // The suffix " (os error 5)" is 13 characters, so the whole must exceed 16: a bare number
    // without system text fails.
    EXPECT_GT(written.error().size(), std::string(" (os error 5)").size() + 3);
  }
  // The failed writes must leave the file's content alone and no temporary file in the folder.
  EXPECT_EQ(read_file_bytes(scratch / "plain-file"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "a-folder"), {}), 0);
}

}  // namespace
