// The shell on Windows: Microsoft's WebView2 runtime, found without its loader DLL. The window on
// top of it is not built yet: once the runtime has answered, the program stops the way it stops
// when it cannot create its window.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <optional>

#include "platform/win32_text.hpp"
#include "shell/shell.hpp"
#include "shell/webview2_runtime.hpp"

struct ShellWindow {};
class ShellWindows {};

ShellWindow* find_window(ShellWindows&, const std::string&) { return nullptr; }

std::expected<void, std::string> show_window(ShellWindow&) {
  return std::unexpected("the Windows window is not available in this build");
}

namespace {

constexpr const char* kRuntimeMissing =
    "the Microsoft Edge WebView2 Runtime is not installed";
constexpr const char* kInstallAdvice =
    "Zorv needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    "Install the Evergreen WebView2 Runtime from Microsoft "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) and start Zorv again.";

// Where the runtime keeps the program's web data: <local application data>\<app id>\EBWebView.
std::filesystem::path user_data_folder(const ShellConfig& config) {
  wchar_t* local = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local)
    folder = std::filesystem::path(local) / to_wide(config.app_id) / L"EBWebView";
  ::CoTaskMemFree(local);
  return folder;
}

}  // namespace

std::string run_shell(const ShellConfig& config, CommandHandler, StartupHook) {
  auto runtime = find_webview2_runtime();
  if (!runtime) {
    ::MessageBoxW(nullptr, to_wide(kInstallAdvice).c_str(), to_wide(config.product_name).c_str(),
                  MB_OK | MB_ICONERROR);
    return kRuntimeMissing;
  }
  std::optional<long> answer;
  auto started = create_webview2_environment(*runtime, user_data_folder(config), [&answer](long result) {
    answer = result;
    ::PostQuitMessage(0);
  });
  if (!started) return started.error();
  MSG message;
  while (!answer && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(answer.value_or(E_ABORT)));
  return std::string("the WebView2 window is not available in this build (the runtime answered ") + code + ")";
}
