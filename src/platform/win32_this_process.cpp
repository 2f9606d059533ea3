/*
 * Tells the program about its own process (id, folder, environment, local time) and ends it. The
 * two lookups that return text retry with a larger buffer until the value fits.
 */
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/system_text.hpp"
#include "platform/this_process.hpp"
#include "platform/win32_text.hpp"

unsigned long current_process_id() { return ::GetCurrentProcessId(); }

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    // A path that fits is counted without its NUL, so a length equal to the buffer means it was
    // cut.
    if (length < buffer.size())
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);  // the path was cut short
  }
}

std::optional<std::string> unicode_environment_variable(const char* name) {
  std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    // Zero stands for both a missing and an empty variable. Only the error tells them apart, so it
    // is cleared before the call.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    // A value with a lone surrogate gives nothing, just like a missing variable.
    if (length < value.size()) return to_utf8_strict(std::wstring_view(value.data(), length));
    value.resize(length);  // `length` counts the terminating NUL here
  }
}

std::optional<std::tm> local_time(std::time_t when) {
  std::tm local{};
  if (::localtime_s(&local, &when) != 0) return std::nullopt;
  return local;
}

void end_process(int status) {
  // TerminateProcess skips the C runtime's own flushing, so buffered output would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The web view's processes follow their host.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}
