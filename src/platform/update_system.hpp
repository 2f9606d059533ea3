#pragma once
// What the Windows program's updater asks of the system: the machine's policy, who signed a file,
// and starting the installer it downloaded.
#include <expected>
#include <filesystem>
#include <string>

// Whether the machine's policy turns update checks off: HKLM\SOFTWARE\Policies\Zorv\Desktop,
// DWORD DisableUpdates = 1 (set by an administrator or group policy).
bool updates_disabled_by_policy();

// A file's Authenticode signature as Windows judges it.
struct FileSignature {
  enum class State { unsigned_file, trusted, untrusted } state = State::unsigned_file;
  std::string signer;   // the signing certificate's subject (its distinguished name), when trusted
  std::string problem;  // why it is not trusted
};
FileSignature file_signature(const std::filesystem::path& file);

// Starts `installer` with `parameters` (passed as written: an NSIS installer's /D= must come last
// and unquoted) as a process of its own, not waited for, through the shell, so that an installer
// that asks for an administrator gets the system's prompt; the error is the system's description.
std::expected<void, std::string> start_installer(const std::filesystem::path& installer,
                                                 const std::wstring& parameters);
