/*
 * Finds the running executable's folder by reading the /proc/self/exe link and dropping the file
 * name.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/executable_dir.hpp"
#include "platform/os_error.hpp"

std::expected<std::filesystem::path, std::string> executable_dir() {
  char target[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  if (length < 0) return std::unexpected(os_error_text(errno));
  // readlink writes no terminating NUL, so the length bounds the text.
  return std::filesystem::path(std::string(target, static_cast<std::size_t>(length))).parent_path();
}
