#pragma once
// The shell's windows by label, as the start-up hook looks them up; each shell fills it.
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

class ShellWindows {
 public:
  std::vector<std::pair<std::string, ShellWindow*>> windows;  // label, window
};
