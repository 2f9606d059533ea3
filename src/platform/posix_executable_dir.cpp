/*
 * Finds the running program's folder by resolving the /proc/self/exe link and dropping the file
 * name.
 */
#include <system_error>

#include "platform/executable_dir.hpp"

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message() + " (os error " + std::to_string(error.value()) + ")");
  return exe.parent_path();
}
