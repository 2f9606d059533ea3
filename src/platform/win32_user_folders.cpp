#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/user_folders.hpp"

// The profile folder from the known-folder API (no flags, the current user); USERPROFILE and other
// variables play no part.
std::optional<std::filesystem::path> home_dir() {
  wchar_t* folder = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
  std::optional<std::filesystem::path> home;
  if (SUCCEEDED(result) && folder && folder[0] != L'\0') home = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return home;
}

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
