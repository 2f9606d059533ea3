// Stands in for two programs in the installer's tests:
//   installer_standin.exe /silent /install   Microsoft's WebView2 bootstrapper: appends its
//       arguments to the file named by ZORV_TEST_BOOTSTRAPPER_RECORD and registers a runtime
//       version for the current user, as the real one installs the runtime;
//   installer_standin.exe                    a program of the install folder that keeps running
//       until it is ended.
#include <windows.h>

#include <string>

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
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\EdgeUpdate\\Clients\\"
                        L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                        0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
    const wchar_t version[] = L"120.0.2210.91";
    ::RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    ::RegCloseKey(key);
  }
  return 0;
}
