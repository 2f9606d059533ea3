#include <windows.h>

#include "platform/process_lock.hpp"
#include "platform/system_text.hpp"

std::expected<void, std::string> hold_lock_file(const std::filesystem::path& path) {
  // Open until the process ends, shared for reading only: nobody can remove the file meanwhile.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  return {};
}

bool remove_unheld_lock_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return true;
  DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
