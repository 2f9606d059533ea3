#pragma once
// The folders of the current user's that the program finds through the system.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// The current user's home folder as the operating system's user database records it (no
// environment variable is consulted), or nothing when it cannot be determined.
std::optional<std::filesystem::path> home_dir();

// The program's own folder for files it makes for a short while (a picture pasted to be shared),
// which only the user can enter: Linux, $XDG_RUNTIME_DIR/zorv (else ~/.cache/zorv/temporary);
// Windows, %TEMP%\Zorv. Made when missing.
std::expected<std::filesystem::path, std::string> program_temp_folder();
