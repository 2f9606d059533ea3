// Finding the WebView2 runtime (environment variable, then the per-user and per-machine registry
// entries) and starting it, against the stand-in runtime DLL built with the tests.
#include "shell/webview2_runtime.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void set_runtime_folder(HKEY root, const std::optional<fs::path>& folder) {
  if (!folder) {
    ::RegDeleteKeyExW(root, kClientState, KEY_WOW64_32KEY, 0);
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, kClientState, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring& text = folder->native();
  ::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

class WebView2Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    set_runtime_folder(HKEY_CURRENT_USER, std::nullopt);
    set_runtime_folder(HKEY_LOCAL_MACHINE, std::nullopt);
  }
  void TearDown() override { SetUp(); }

  // A runtime folder holding the stand-in DLL (or, `with_dll` false, an empty one).
  fs::path runtime_folder(const std::string& name, bool with_dll = true) {
    fs::path folder = scratch.path() / name;
    fs::create_directories(folder / "EBWebView" / "x64");
    if (with_dll)
      fs::copy_file(ZORV_STANDIN_WEBVIEW2,
                    folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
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
}

TEST_F(WebView2Runtime, EnvironmentFolderThenPerUserThenPerMachine) {
  fs::path fixed = runtime_folder("fixed"), per_user = runtime_folder("per-user"),
           per_machine = runtime_folder("per-machine");
  set_runtime_folder(HKEY_LOCAL_MACHINE, per_machine);
  EXPECT_EQ(find_webview2_runtime(), installed(per_machine));
  set_runtime_folder(HKEY_CURRENT_USER, per_user);
  EXPECT_EQ(find_webview2_runtime(), installed(per_user));
  env.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", path_to_utf8(fixed));
  EXPECT_EQ(find_webview2_runtime(), fixed_version(fixed));
}

TEST_F(WebView2Runtime, FolderWithoutTheRuntimeIsPassedOver) {
  fs::path empty = runtime_folder("empty", false), per_machine = runtime_folder("per-machine");
  env.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", path_to_utf8(empty));
  set_runtime_folder(HKEY_CURRENT_USER, empty);
  set_runtime_folder(HKEY_LOCAL_MACHINE, per_machine);
  EXPECT_EQ(find_webview2_runtime(), installed(per_machine));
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
