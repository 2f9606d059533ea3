/*
 * Finds the folder of the running program, growing the buffer until the program's whole path fits.
 */
#include <windows.h>

#include <vector>

#include "platform/executable_dir.hpp"
#include "platform/os_error.hpp"

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    // A path cut short returns the buffer's own size, so 260 out of 260 means another try with
    // 520.
    if (length < buffer.size())
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);  // the path was cut short
  }
}
