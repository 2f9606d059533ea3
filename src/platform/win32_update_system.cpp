/*
 * Supplies what an update needs from Windows: whether policy forbids it, who signed a file, and
 * the start of an installer. The signature check runs WinVerifyTrust, checks the resulting chain a
 * second time, and reads the signer's name from the state that the first call keeps open.
 */
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>

#include "platform/system_text.hpp"
#include "platform/update_system.hpp"
#include "platform/win32_text.hpp"

bool updates_disabled_by_policy() {
  DWORD value = 0, size = sizeof value;
  // Only a DWORD of exactly 1 disables updates; a missing value or one of another type does not.
  return ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Zorv\\Desktop", L"DisableUpdates",
                        RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
         value == 1;
}

namespace {

std::string hex_status(LONG status) {
  // Needs 11 characters: "0x", eight digits and the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

std::string subject_name(PCCERT_CONTEXT certificate) {
  DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  // The size includes the NUL, which the resize below takes off again: a size of 11 leaves a name
  // of 10 characters.
  DWORD size =
      ::CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, flags, nullptr, 0);
  std::wstring name(size, L'\0');
  ::CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, flags, name.data(), size);
  name.resize(size > 0 ? size - 1 : 0);
  return to_utf8(name);
}

}  // namespace

// Sorts the file into one of three states: unsigned, untrusted with a problem text, or trusted
// with the signer's name.
FileSignature file_signature(const std::filesystem::path& file) {
  std::wstring path = file.wstring();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file_info;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;  // keeps the signer's data for the checks below
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  FileSignature signature;
  // These codes mean that no signature was found or that the file's format has no handler for one;
  // other failures count as untrusted.
  if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN ||
      status == TRUST_E_PROVIDER_UNKNOWN) {
    signature.state = FileSignature::State::unsigned_file;
  } else {
    // The state is asked for only after success, so `provider` and `signer` may be null from here
    // on.
    CRYPT_PROVIDER_DATA* provider =
        status == ERROR_SUCCESS ? ::WTHelperProvDataFromStateData(trust.hWVTStateData) : nullptr;
    CRYPT_PROVIDER_SGNR* signer =
        provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    // The chain checked again by the Authenticode policy: Windows' own check above includes this,
    // but Wine's accepts a chain to an untrusted root.
    if (status == ERROR_SUCCESS) {
      // The second result overwrites `status`, so the steps below and the problem text go by the
      // final verdict.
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
    // Index 0 is the signer's own certificate, at the start of the chain.
    CRYPT_PROVIDER_CERT* certificate =
        status == ERROR_SUCCESS ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (certificate && certificate->pCert) {
      signature.state = FileSignature::State::trusted;
      signature.signer = subject_name(certificate->pCert);
    } else {
      signature.state = FileSignature::State::untrusted;
      signature.problem = "the signature is not trusted (" + hex_status(status) + ")";
    }
  }
  // Frees the state that `provider`, `signer` and `certificate` point into, so it has to come
  // after the name is copied, and runs whatever the outcome.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return signature;
}

std::expected<void, std::string> start_installer(const std::filesystem::path& installer,
                                                 const std::wstring& parameters) {
  std::wstring file = installer.wstring();
  SHELLEXECUTEINFOW start{};
  start.cbSize = sizeof start;
  // SEE_MASK_NOASYNC finishes the launch before the call returns, which matters if the program
  // ends right after. SEE_MASK_FLAG_NO_UI keeps Windows from showing an error box, as the caller
  // gets the error text.
  start.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  start.lpVerb = L"open";
  start.lpFile = file.c_str();
  start.lpParameters = parameters.c_str();
  start.nShow = SW_SHOWNORMAL;
  // Success means that the installer was launched, not that it has finished.
  if (!::ShellExecuteExW(&start))
    return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  return {};
}
