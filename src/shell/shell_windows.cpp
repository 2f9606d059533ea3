/*
 * Finds a window by its label: first match wins, unknown gives null.
 */
#include "shell/shell_windows.hpp"

ShellWindow* find_window(ShellWindows& windows, const std::string& label) {
  for (const auto& [name, window] : windows.windows)
    if (name == label) return window;
  return nullptr;
}
