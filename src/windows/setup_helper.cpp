// What the installer and the uninstaller ask of the system beyond NSIS itself, run from the
// installer's temporary folder:
//   setup_helper.exe running FOLDER   prints the running programs of the install folder FOLDER
//                                     (FOLDER\zorv-desktop.exe, FOLDER\resources\zorv.exe), one
//                                     file name a line; exit status: how many there are
//   setup_helper.exe end FOLDER       ends them and waits until they are gone; status 0 when none
//                                     is left
//   setup_helper.exe fetch URL FILE   downloads URL into FILE through the system's URL loader,
//                                     which speaks https and honours the user's proxy settings;
//                                     status 0 when FILE holds a complete answer
#include <windows.h>
#include <tlhelp32.h>
#include <urlmon.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring lower(std::wstring text) {
  ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The full path of a running process's image, or nothing.
std::wstring image_path(DWORD id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!process) return {};
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  std::wstring found;
  if (::QueryFullProcessImageNameW(process, 0, path.data(), &size)) found.assign(path.data(), size);
  ::CloseHandle(process);
  return found;
}

struct Running {
  DWORD id;
  std::wstring path;
};

// The processes whose image is one of the install folder's programs.
std::vector<Running> running_in(const std::wstring& folder) {
  std::wstring base = folder;
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  const std::wstring programs[] = {lower(base + L"\\zorv-desktop.exe"),
                                   lower(base + L"\\resources\\zorv.exe")};
  std::vector<Running> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    std::wstring path = image_path(entry.th32ProcessID);
    for (const auto& program : programs)
      if (!path.empty() && lower(path) == program) found.push_back({entry.th32ProcessID, path});
  }
  ::CloseHandle(snapshot);
  return found;
}

int list_running(const std::wstring& folder) {
  std::vector<Running> found = running_in(folder);
  for (const auto& process : found) {
    std::wstring name = process.path.substr(process.path.find_last_of(L'\\') + 1);
    std::fwprintf(stdout, L"%ls\n", name.c_str());
  }
  return static_cast<int>(found.size());
}

int end_running(const std::wstring& folder) {
  for (int round = 0; round < 3; ++round) {
    std::vector<Running> found = running_in(folder);
    if (found.empty()) return 0;
    for (const auto& running : found) {
      HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, running.id);
      if (!process) continue;
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
  return running_in(folder).empty() ? 0 : 1;
}

int fetch(const std::wstring& url, const std::wstring& file) {
  ::DeleteFileW(file.c_str());
  HRESULT result = ::URLDownloadToFileW(nullptr, url.c_str(), file.c_str(), 0, nullptr);
  if (FAILED(result)) {
    ::DeleteFileW(file.c_str());
    std::fwprintf(stderr, L"cannot download %ls (0x%08lX)\n", url.c_str(),
                  static_cast<unsigned long>(result));
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"running" && argc == 3) return list_running(argv[2]);
  if (command == L"end" && argc == 3) return end_running(argv[2]);
  if (command == L"fetch" && argc == 4) return fetch(argv[2], argv[3]);
  std::fwprintf(stderr, L"usage: setup_helper running|end FOLDER, or fetch URL FILE\n");
  return 255;
}
