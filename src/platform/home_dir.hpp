#pragma once
#include <filesystem>
#include <optional>

// The current user's home folder as the operating system's user database records it (no
// environment variable is consulted), or nothing when it cannot be determined.
std::optional<std::filesystem::path> home_dir();
