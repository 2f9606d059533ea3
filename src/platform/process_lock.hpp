#pragma once
// A lock file that tells whether the process that made it still runs: held by its process until
// that process ends, however it ends, and free from then on. Used to clear what a process that is
// gone left behind without touching what a running one still uses.
#include <expected>
#include <filesystem>
#include <string>

// Makes the lock file at `path` (when missing) and holds it until this process ends.
std::expected<void, std::string> hold_lock_file(const std::filesystem::path& path);

// Removes the lock file at `path` unless a running process holds it: true when it was removed or
// was not there (whoever made it is gone), false while it is held.
bool remove_unheld_lock_file(const std::filesystem::path& path);
