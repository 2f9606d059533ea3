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
#include <windows.h>
#include <softpub.h>
#include <tlhelp32.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>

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
  std::fwprintf(stderr,
                L"usage: setup_helper running|end FOLDER, fetch URL FILE, webview2 [machine], or "
                L"verify FILE\n");
  return 255;
}
