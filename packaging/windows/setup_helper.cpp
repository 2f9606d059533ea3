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
//   setup_helper.exe webview2 [machine]
//                                     whether the WebView2 runtime is installed, by the same rule
//                                     as the program (platform/webview2_install.hpp); with
//                                     "machine" only a machine-wide runtime counts. Prints the
//                                     version found; status 0 installed, 1 not
//   setup_helper.exe verify FILE      whether FILE may be run as Microsoft's WebView2 bootstrapper:
//                                     Windows accepts its Authenticode signature and the signer is
//                                     Microsoft. Prints why not; status 0 yes, 1 not signed or the
//                                     signature is not trusted, 2 signed by someone else
//   setup_helper.exe elevate WINDOW FILE PARAMETERS...
//                                     starts FILE with administrator rights (Windows asks the user,
//                                     over the window WINDOW, a number), the rest of this command
//                                     line exactly as written being its parameters; waits for it
//                                     and ends with its exit code, or 5 when it could not start
//                                     (refused, cancelled)
//   setup_helper.exe foreign FOLDER   whether installing into FOLDER could touch another program's
//                                     files: status 0 when FOLDER is missing, empty, holds an
//                                     install of the program (install.ini or zorv-desktop.exe), or
//                                     holds only what the next restart deletes; 1 otherwise
//   setup_helper.exe unschedule FOLDER
//                                     cancels the deletions inside FOLDER that wait for the next
//                                     restart (an uninstall's files in use), so that they cannot
//                                     delete a new install; status 0 when none is left, 1 when they
//                                     cannot be cancelled (no administrator rights), saying why
//   setup_helper.exe protect FOLDER   lets only administrators and the system change FOLDER and
//                                     what it holds, every user read and run it (a per-machine
//                                     install's folder, which elevated uninstalls run from); status
//                                     0 done
//   setup_helper.exe private-copy FILE...
//                                     makes a new folder in Windows' own temporary folder that
//                                     only administrators and the system can open, copies each FILE
//                                     into it and prints its path; status 0, 1 when it cannot (an
//                                     elevated uninstall works from there, out of every user's
//                                     reach)
//   setup_helper.exe shortcut FILE    prints the path a shell link FILE (.lnk) starts; status 0,
//                                     1 when FILE is no shell link
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <tlhelp32.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/webview2_install.hpp"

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

int webview2(bool machine_only) {
  std::vector<WebView2Install> found = installed_webview2(machine_only);
  if (found.empty()) return 1;
  std::fwprintf(stdout, L"%ls %ls\n", found.front().version.c_str(),
                found.front().scope == WebView2Scope::machine ? L"machine" : L"user");
  return 0;
}

// One attribute of a certificate's subject, e.g. its common name; empty when it has none.
std::wstring subject_attribute(PCCERT_CONTEXT certificate, const char* oid) {
  wchar_t text[512] = L"";
  ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), text, 512);
  return text;
}

int verify(const std::wstring& file) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file_info;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;  // keeps the signer's data for the check below
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  // The signer's certificate chain, checked again by the Authenticode policy: Windows' own check
  // above already includes this, but Wine's accepts a chain to an untrusted root.
  CRYPT_PROVIDER_DATA* provider =
      status == ERROR_SUCCESS ? ::WTHelperProvDataFromStateData(trust.hWVTStateData) : nullptr;
  CRYPT_PROVIDER_SGNR* signer =
      provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  if (status == ERROR_SUCCESS) {
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS policy_status{};
    policy_status.cbSize = sizeof policy_status;
    if (!signer || !signer->pChainContext)
      status = TRUST_E_NOSIGNATURE;
    else if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE,
                                                 signer->pChainContext, &policy, &policy_status))
      status = static_cast<LONG>(::GetLastError());
    else
      status = static_cast<LONG>(policy_status.dwError);
  }
  int answer = 1;
  if (status != ERROR_SUCCESS) {
    std::fwprintf(stdout, L"the signature is missing or not trusted (0x%08lX)\n",
                  static_cast<unsigned long>(status));
  } else {
    // The certificate that signed the file is the first of its signer's chain.
    CRYPT_PROVIDER_CERT* certificate = ::WTHelperGetProvCertFromChain(signer, 0);
    std::wstring name, organization;
    if (certificate && certificate->pCert) {
      name = subject_attribute(certificate->pCert, szOID_COMMON_NAME);
      organization = subject_attribute(certificate->pCert, szOID_ORGANIZATION_NAME);
    }
    if (name == L"Microsoft Corporation" && organization == L"Microsoft Corporation") {
      answer = 0;
    } else {
      std::fwprintf(stdout, L"signed by \"%ls\" (%ls), not by Microsoft\n", name.c_str(),
                    organization.c_str());
      answer = 2;
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return answer;
}

// The part of this process's command line after its first `count` arguments, exactly as written
// (quotes and all), to be handed on unchanged. Arguments are split as the C runtime splits them
// for what they can be here: words, or quoted text without escaped quotes.
std::wstring command_line_after(int count) {
  const wchar_t* at = ::GetCommandLineW();
  for (int skipped = 0; skipped < count; ++skipped) {
    while (*at == L' ' || *at == L'\t') ++at;
    bool quoted = false;
    for (; *at && (quoted || (*at != L' ' && *at != L'\t')); ++at)
      if (*at == L'"') quoted = !quoted;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

int elevate(const std::wstring& window, const std::wstring& file) {
  std::wstring parameters = command_line_after(4);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  // The process handle to wait on and read the exit code from; no return before it has started.
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  run.hwnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(_wtoi64(window.c_str())));
  run.lpVerb = L"runas";
  run.lpFile = file.c_str();
  run.lpParameters = parameters.c_str();
  run.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&run) || !run.hProcess) {
    std::fwprintf(stdout, L"cannot start %ls with administrator rights (%lu)\n", file.c_str(),
                  ::GetLastError());
    return ERROR_ACCESS_DENIED;
  }
  ::WaitForSingleObject(run.hProcess, INFINITE);
  DWORD code = ERROR_INSTALL_FAILURE;
  ::GetExitCodeProcess(run.hProcess, &code);
  ::CloseHandle(run.hProcess);
  return static_cast<int>(code);
}

// A folder's path with `\` separators and no trailing one, lower case, to compare paths by.
std::wstring folder_key(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return lower(path);
}

bool inside(const std::wstring& path, const std::wstring& folder) {
  std::wstring key = folder_key(path), base = folder_key(folder);
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == L'\\');
}

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kPendingValues[] = {L"PendingFileRenameOperations",
                                             L"PendingFileRenameOperations2"};

// The pairs of a pending-operations value: (source, target), the source without its "\??\"
// prefix; an empty target is a deletion.
std::vector<std::pair<std::wstring, std::wstring>> pending_pairs(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return pairs;
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
  if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                         &size) != ERROR_SUCCESS)
    return pairs;
  // Strings one after another, each ended by a terminator; empty targets are empty strings, so
  // the strings are taken in pairs up to the end of the data.
  std::vector<std::wstring> strings;
  size_t count = size / sizeof(wchar_t);
  for (size_t at = 0; at < count;) {
    std::wstring text(data.data() + at);
    at += text.size() + 1;
    strings.push_back(text);
  }
  while (!strings.empty() && strings.back().empty() && strings.size() % 2 == 1) strings.pop_back();
  for (size_t at = 0; at + 1 < strings.size(); at += 2)
    pairs.emplace_back(strings[at], strings[at + 1]);
  return pairs;
}

std::wstring without_prefix(const std::wstring& path) {
  if (path.rfind(L"\\??\\", 0) == 0) return path.substr(4);
  if (!path.empty() && path[0] == L'!') return without_prefix(path.substr(1));  // replace-existing
  return path;
}

// The paths inside FOLDER that the next restart deletes.
std::vector<std::wstring> scheduled_deletions(const std::wstring& folder) {
  std::vector<std::wstring> found;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return found;
  for (const wchar_t* name : kPendingValues)
    for (const auto& [source, target] : pending_pairs(key, name))
      if (target.empty() && inside(without_prefix(source), folder))
        found.push_back(folder_key(without_prefix(source)));
  ::RegCloseKey(key);
  return found;
}

// Whether every file under FOLDER (and FOLDER's subfolders) is scheduled for deletion.
bool only_scheduled(const std::wstring& folder, const std::vector<std::wstring>& scheduled) {
  WIN32_FIND_DATAW entry{};
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool answer = true;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = folder + L"\\" + name;
    bool listed =
        std::find(scheduled.begin(), scheduled.end(), folder_key(path)) != scheduled.end();
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      answer = only_scheduled(path, scheduled);
    else
      answer = listed;
  } while (answer && ::FindNextFileW(search, &entry));
  ::FindClose(search);
  return answer;
}

int foreign(const std::wstring& folder) {
  for (const wchar_t* ours : {L"\\install.ini", L"\\zorv-desktop.exe"}) {
    DWORD attributes = ::GetFileAttributesW((folder + ours).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  return only_scheduled(folder, scheduled_deletions(folder)) ? 0 : 1;
}

int unschedule(const std::wstring& folder) {
  HKEY key = nullptr;
  LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (opened != ERROR_SUCCESS) {
    if (scheduled_deletions(folder).empty()) return 0;
    std::fwprintf(stdout, L"cannot change the operations waiting for the restart (%ld)\n", opened);
    return 1;
  }
  int answer = 0;
  for (const wchar_t* name : kPendingValues) {
    auto pairs = pending_pairs(key, name);
    std::wstring kept;
    size_t removed = 0;
    for (const auto& [source, target] : pairs) {
      if (target.empty() && inside(without_prefix(source), folder)) {
        ++removed;
        continue;
      }
      kept += source + L'\0' + target + L'\0';
    }
    if (removed == 0) continue;
    LONG written = kept.empty()
                       ? ::RegDeleteValueW(key, name)
                       : ::RegSetValueExW(key, name, 0, REG_MULTI_SZ,
                                          reinterpret_cast<const BYTE*>((kept + L'\0').c_str()),
                                          static_cast<DWORD>((kept.size() + 1) * sizeof(wchar_t)));
    if (written != ERROR_SUCCESS) {
      std::fwprintf(stdout, L"cannot change %ls (%ld)\n", name, written);
      answer = 1;
    }
  }
  ::RegCloseKey(key);
  return answer;
}

int protect(const std::wstring& folder) {
  // The system and administrators: full control; users: read and run. Protected: nothing
  // inherited from the parent (C:\ lets every signed-in user change its new folders).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1,
          &descriptor, nullptr))
    return 1;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
  DWORD result =
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
  ::LocalFree(descriptor);
  if (result != ERROR_SUCCESS) {
    std::fwprintf(stdout, L"cannot protect %ls (%lu)\n", folder.c_str(), result);
    return 1;
  }
  return 0;
}

int private_copy(const std::vector<std::wstring>& files) {
  wchar_t windows[MAX_PATH] = L"";
  if (!::GetWindowsDirectoryW(windows, MAX_PATH)) return 1;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr))
    return 1;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  // A name no one can have made before: the folder is made here, with its rights, or not at all.
  std::wstring folder;
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    std::wstring name = std::wstring(windows) + L"\\Temp\\zorv-uninstall-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(::GetTickCount64() + attempt);
    if (::CreateDirectoryW(name.c_str(), &security))
      folder = name;
    else if (::GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  ::LocalFree(descriptor);
  if (folder.empty()) {
    std::fwprintf(stdout, L"cannot make a folder of its own (%lu)\n", ::GetLastError());
    return 1;
  }
  for (const std::wstring& file : files) {
    std::wstring name = file.substr(file.find_last_of(L"\\/") + 1);
    if (!::CopyFileW(file.c_str(), (folder + L"\\" + name).c_str(), TRUE)) {
      std::fwprintf(stdout, L"cannot copy %ls (%lu)\n", file.c_str(), ::GetLastError());
      return 1;
    }
  }
  std::fwprintf(stdout, L"%ls\n", folder.c_str());
  return 0;
}

int shortcut_target(const std::wstring& file) {
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  wchar_t target[32768] = L"";
  bool read =
      SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file.c_str(), STGM_READ)) &&
      SUCCEEDED(link->GetPath(target, 32768, nullptr, SLGP_RAWPATH));
  if (persist) persist->Release();
  if (link) link->Release();
  ::CoUninitialize();
  if (!read) return 1;
  std::fwprintf(stdout, L"%ls\n", target);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"running" && argc == 3) return list_running(argv[2]);
  if (command == L"end" && argc == 3) return end_running(argv[2]);
  if (command == L"fetch" && argc == 4) return fetch(argv[2], argv[3]);
  if (command == L"webview2" && argc == 2) return webview2(false);
  if (command == L"webview2" && argc == 3 && std::wstring(argv[2]) == L"machine")
    return webview2(true);
  if (command == L"verify" && argc == 3) return verify(argv[2]);
  if (command == L"elevate" && argc >= 4) return elevate(argv[2], argv[3]);
  if (command == L"foreign" && argc == 3) return foreign(argv[2]);
  if (command == L"unschedule" && argc == 3) return unschedule(argv[2]);
  if (command == L"protect" && argc == 3) return protect(argv[2]);
  if (command == L"shortcut" && argc == 3) return shortcut_target(argv[2]);
  if (command == L"private-copy" && argc >= 3)
    return private_copy(std::vector<std::wstring>(argv + 2, argv + argc));
  std::fwprintf(
      stderr,
      L"usage: setup_helper running|end|foreign|unschedule|protect FOLDER, fetch URL FILE, "
      L"webview2 [machine], verify FILE, elevate WINDOW FILE PARAMETERS..., or shortcut "
      L"FILE\n");
  return 255;
}
