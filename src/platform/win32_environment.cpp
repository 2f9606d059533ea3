/*
 * Reads one environment variable as UTF-8, keeping a variable that is not set (nullopt) apart from
 * one set to nothing.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.hpp"
#include "platform/win32_text.hpp"

std::optional<std::string> unicode_environment_variable(const char* name) {
  std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    // A 300-character value gives 301 on the first call, then 300 once the buffer has been resized
    // to hold it.
    if (length < value.size()) return to_utf8_strict(std::wstring_view(value.data(), length));
    value.resize(length);  // `length` counts the terminating NUL here
  }
}
