// Stands in for two programs in the installer's tests:
//   installer_standin.exe /silent /install   Microsoft's WebView2 bootstrapper: appends its
//       arguments to the file named by ZORV_TEST_BOOTSTRAPPER_RECORD and registers the runtime as
//       Microsoft's updater does: "pv" (its version) and "location" (the folder holding
//       <version>\) under the runtime's client key in the registry's 32-bit view, for the whole
//       machine when started elevated, for the current user otherwise;
//   installer_standin.exe                    a program of the install folder that keeps running
//       until it is ended.
#include <windows.h>

#include <string>

namespace {

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool answer = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                elevation.TokenIsElevated;
  ::CloseHandle(token);
  return answer;
}

void set_text(HKEY key, const wchar_t* name, const std::wstring& text) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

std::wstring environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = L"";
  ::GetEnvironmentVariableW(name, value, MAX_PATH);
  return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    for (;;) ::Sleep(1000);
  }
  std::wstring line;
  for (int at = 1; at < argc; ++at) line += (at > 1 ? L" " : L"") + std::wstring(argv[at]);
  wchar_t record[MAX_PATH] = L"";
  if (::GetEnvironmentVariableW(L"ZORV_TEST_BOOTSTRAPPER_RECORD", record, MAX_PATH)) {
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string utf8(line.begin(), line.end());  // the arguments are ASCII
    utf8 += '\n';
    DWORD written = 0;
    ::WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    ::CloseHandle(file);
  }
  bool machine = elevated();
  std::wstring location = environment(machine ? L"ProgramFiles(x86)" : L"LOCALAPPDATA") +
                          L"\\Microsoft\\EdgeWebView\\Application";
  HKEY key = nullptr;
  if (::RegCreateKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\EdgeUpdate\\Clients\\"
                        L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                        0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
    set_text(key, L"pv", L"120.0.2210.91");
    set_text(key, L"location", location);
    ::RegCloseKey(key);
  }
  return 0;
}
