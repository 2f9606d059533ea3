#pragma once
// The program's own folder for files it makes for a short while (a picture pasted to be shared),
// which only the user can enter: Linux, $XDG_RUNTIME_DIR/zorv (else ~/.cache/zorv/temporary);
// Windows, %TEMP%\Zorv. Made when missing.
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>

std::expected<std::filesystem::path, std::string> program_temp_folder();

// `when` in the machine's local time.
inline std::tm local_time(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &when);
#else
  ::localtime_r(&when, &local);
#endif
  return local;
}
