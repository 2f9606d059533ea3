#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "platform/program_arguments.hpp"
#include "platform/win32_text.hpp"

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int at = 1; wide && at < count; ++at) arguments.push_back(to_utf8(wide[at]));
  ::LocalFree(wide);
  return arguments;
}
