/*
 * Splits the process's wide command line into UTF-8 arguments, ignoring the parameters passed in.
 */
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "platform/program_arguments.hpp"
#include "text/utf8.hpp"

std::vector<std::string> program_arguments_of_command_line(const wchar_t* command_line) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(command_line, &count);
  std::vector<std::string> arguments;
  // Index 0 is the program name and is skipped; when the split fails, `wide` is null and the
  // result is empty.
  for (int at = 1; wide && at < count; ++at)
    arguments.push_back(utf8_keeping_lone_surrogates(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide[at]))));
  ::LocalFree(wide);
  return arguments;
}

std::vector<std::string> program_arguments(int, char**) {
  return program_arguments_of_command_line(::GetCommandLineW());
}
