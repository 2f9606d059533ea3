// Finding the WebView2 runtime (environment variable, then the runtime's registrations by
// Microsoft's documented rule, per machine then per user) and starting it, against the stand-in
// runtime DLL built with the tests.
#include "shell/webview2_runtime.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/webview2_install.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRuntimeClient =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Writes the runtime's client key as Microsoft's updater does (32-bit view); a value given as
// nothing is left out, and no values at all removes the key.
void set_registration(HKEY root, std::optional<std::wstring> version,
                      std::optional<std::wstring> location = std::nullopt) {
  ::RegDeleteKeyExW(root, kRuntimeClient, KEY_WOW64_32KEY, 0);
  if (!version && !location) return;
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, kRuntimeClient, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (auto [name, text] : {std::pair{L"pv", version}, std::pair{L"location", location}}) {
    if (text)
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                       static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
}

constexpr const wchar_t* kVersion = L"120.0.2210.91";

class WebView2Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    set_registration(HKEY_CURRENT_USER, std::nullopt);
    set_registration(HKEY_LOCAL_MACHINE, std::nullopt);
  }
  void TearDown() override { SetUp(); }

  // A runtime folder holding the stand-in DLL (or, `with_dll` false, an empty one).
  fs::path runtime_folder(const fs::path& name, bool with_dll = true) {
    fs::path folder = scratch.path() / name;
    fs::create_directories(folder / "EBWebView" / "x64");
    if (with_dll)
      fs::copy_file(ZORV_STANDIN_WEBVIEW2,
                    folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    return folder;
  }
  // An Evergreen runtime installed as its updater lays it out: <location>\<version>\EBWebView\...,
  // registered under `root`. Its version folder.
  fs::path install_runtime(HKEY root, const fs::path& location, bool with_dll = true) {
    fs::path folder = runtime_folder(location / kVersion, with_dll);
    set_registration(root, kVersion, (scratch.path() / location).native());
    return folder;
  }
  static fs::path dll_in(const fs::path& folder) {
    return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  }
  static ::WebView2Runtime installed(const fs::path& folder) { return {dll_in(folder), false}; }
  static ::WebView2Runtime fixed_version(const fs::path& folder) { return {dll_in(folder), true}; }

  ScratchFolder scratch;
  EnvironmentOverride env;
};

TEST_F(WebView2Runtime, NothingIsFoundWhenNoRuntimeIsInstalled) {
  EXPECT_EQ(find_webview2_runtime(), std::nullopt);
  EXPECT_TRUE(installed_webview2(false).empty());
}

TEST_F(WebView2Runtime, EnvironmentFolderThenPerMachineThenPerUser) {
  fs::path fixed = runtime_folder("fixed");
  fs::path per_user = install_runtime(HKEY_CURRENT_USER, L"用户\\Application");
  EXPECT_EQ(find_webview2_runtime(), installed(per_user));
  fs::path per_machine = install_runtime(HKEY_LOCAL_MACHINE, "machine");
  EXPECT_EQ(find_webview2_runtime(), installed(per_machine));
  env.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", path_to_utf8(fixed));
  EXPECT_EQ(find_webview2_runtime(), fixed_version(fixed));
}

TEST_F(WebView2Runtime, FolderWithoutTheRuntimeIsPassedOver) {
  fs::path empty = runtime_folder("empty", false);
  env.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", path_to_utf8(empty));
  install_runtime(HKEY_LOCAL_MACHINE, "machine", false);
  fs::path per_user = install_runtime(HKEY_CURRENT_USER, "user");
  EXPECT_EQ(find_webview2_runtime(), installed(per_user));
}

// Microsoft's rule, which the installer's helper applies too: a registration counts only with a
// version that is neither empty nor 0.0.0.0 (left behind by an uninstalled runtime) and with the
// runtime's files where it says; machine-wide first; a per-machine install looks at the
// machine-wide one alone.
TEST_F(WebView2Runtime, RegistrationsCountByTheirVersionAndFilesMachineWideFirst) {
  struct Case {
    std::optional<std::wstring> machine, user;
    std::vector<WebView2Install> all, machine_only;
  };
  const fs::path where = scratch.path() / L"EdgeWebView" / L"Application";
  for (const wchar_t* version : {L"121.0.1.2", L"120.0.2210.91"})
    runtime_folder(fs::path(L"EdgeWebView") / L"Application" / version);
  auto registered = [&](WebView2Scope scope, const std::wstring& version) {
    return WebView2Install{scope, version, where.native(), dll_in(where / version).native()};
  };
  const WebView2Install machine = registered(WebView2Scope::machine, L"121.0.1.2");
  const WebView2Install user = registered(WebView2Scope::user, L"120.0.2210.91");
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, {}},
      {L"", L"0.0.0.0", {}, {}},
      {L"0.0.0.0", L"120.0.2210.91", {user}, {}},
      {L"121.0.1.2", std::nullopt, {machine}, {machine}},
      {L"121.0.1.2", L"120.0.2210.91", {machine, user}, {machine}},
      // A runtime removed with its key left behind: a version whose folder is not there.
      {L"122.0.0.1", L"120.0.2210.91", {user}, {}},
  };
  for (const Case& c : cases) {
    set_registration(HKEY_LOCAL_MACHINE, c.machine,
                     c.machine ? std::optional(where.native()) : std::nullopt);
    set_registration(HKEY_CURRENT_USER, c.user,
                     c.user ? std::optional(where.native()) : std::nullopt);
    EXPECT_EQ(installed_webview2(false), c.all);
    EXPECT_EQ(installed_webview2(true), c.machine_only);
  }
  // Without the folder its updater records, a registered runtime cannot be started: none.
  set_registration(HKEY_LOCAL_MACHINE, L"121.0.1.2");
  set_registration(HKEY_CURRENT_USER, std::nullopt);
  EXPECT_TRUE(installed_webview2(false).empty());
  EXPECT_EQ(find_webview2_runtime(), std::nullopt);
}

// The runtime is asked the way Microsoft's loader asks it: the installed runtime as type 0, a
// fixed-version one as "embedded", type 1.
TEST_F(WebView2Runtime, RuntimeIsLoadedAndAskedForAnEnvironmentOfItsType) {
  for (bool fixed : {false, true}) {
    fs::path folder = runtime_folder(fixed ? "fixed" : "installed");
    fs::path data = scratch.path() / L"数据";
    std::optional<long> answer;
    bool environment_given = false;
    auto started = create_webview2_environment(
        {dll_in(folder), fixed}, data, [&](long result, ICoreWebView2Environment* environment) {
          answer = result;
          environment_given = environment != nullptr;
        });
    ASSERT_TRUE(started) << started.error();
    // The runtime answers on this thread's message loop, as the real one does.
    for (int turns = 0; !answer && turns < 500; ++turns) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
      if (!answer) ::Sleep(10);
    }
    EXPECT_EQ(answer, std::optional<long>(S_OK));
    EXPECT_TRUE(environment_given);
    EXPECT_EQ(read_file_bytes(folder / "EBWebView" / "x64" / "called.txt"),
              std::string(fixed ? "1 1 0 " : "1 0 0 ") + path_to_utf8(data) + "\n");
  }
}

}  // namespace
