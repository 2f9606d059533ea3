// The shell on Windows. The WebView2 window is not built yet: until it is, the program tells the
// user so and stops, the way it stops when it cannot start its window.
#include <windows.h>

#include "platform/win32_text.hpp"
#include "shell/shell.hpp"

struct ShellWindow {};
class ShellWindows {};

ShellWindow* find_window(ShellWindows&, const std::string&) { return nullptr; }

std::expected<void, std::string> show_window(ShellWindow&) {
  return std::unexpected("the Windows window is not available in this build");
}

std::string run_shell(const ShellConfig& config, CommandHandler, StartupHook) {
  const std::string text = "The Windows window of this program is not available in this build.";
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(config.product_name).c_str(), MB_OK | MB_ICONERROR);
  return text;
}
