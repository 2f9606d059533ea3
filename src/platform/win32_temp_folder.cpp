#include <windows.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_folder.hpp"

std::expected<std::filesystem::path, std::string> program_temp_folder() {
  // The user's own temporary folder: its access list admits the user (and the system) only.
  wchar_t temp[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH)
    return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  std::filesystem::path folder = std::filesystem::path(std::wstring(temp, length)) / L"Zorv";
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  return folder;
}
