#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/home_dir.hpp"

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
