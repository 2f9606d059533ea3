// Stands in for the programs around the installer in its tests:
//   installer_standin.exe /silent /install   Microsoft's WebView2 bootstrapper: appends its
//       arguments to the file named by ZORV_TEST_BOOTSTRAPPER_RECORD and registers the runtime as
//       Microsoft's updater does: "pv" (its version) and "location" (the folder holding
//       <version>\) under the runtime's client key in the registry's 32-bit view, for the whole
//       machine when started elevated, for the current user otherwise, with the runtime's client
//       DLL (an empty file) where the program looks for it;
//   installer_standin.exe                    a program of the install folder that keeps running
//       until it is ended;
//   installer_standin.exe hold FILE          another program that keeps FILE open (no sharing of
//       writes or deletes) until it is ended;
//   installer_standin.exe run FILE           a command prompt: starts the command line written
//       in FILE (UTF-8) as typed, waits for it and prints its exit code, all 32 bits of it
//       (Wine passes only the low 8 to Linux).
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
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

std::wstring read_utf8(const wchar_t* path) {
  HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes(1 << 16, '\0');
  DWORD size = 0;
  ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &size, nullptr);
  ::CloseHandle(file);
  std::wstring text(size, L'\0');
  int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(size), text.data(),
                                     static_cast<int>(text.size()));
  text.resize(length);
  return text;
}

int run(const wchar_t* command_file) {
  std::wstring line = read_utf8(command_file);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::printf("cannot start: %lu\n", ::GetLastError());
    return 1;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  std::printf("%lu\n", code);
  return 0;
}

int bootstrapper(int argc, wchar_t** argv) {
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
  // <location>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring folder = location + L"\\120.0.2210.91\\EBWebView\\x64";
  ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  HANDLE dll = ::CreateFileW((folder + L"\\EmbeddedBrowserWebView.dll").c_str(), GENERIC_WRITE, 0,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dll != INVALID_HANDLE_VALUE) ::CloseHandle(dll);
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"run" && argc == 3) return run(argv[2]);
  if (command == L"hold" && argc == 3) {
    HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::printf("holding\n");
    std::fflush(stdout);
  }
  if (argc < 2 || command == L"hold") {
    for (;;) ::Sleep(1000);
  }
  return bootstrapper(argc, argv);
}
