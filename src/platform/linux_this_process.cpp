/*
 * Answers questions about the running process and its surroundings, and ends it. Each function
 * stands alone; failures come back as an empty optional or an error text.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/system_text.hpp"
#include "platform/this_process.hpp"
#include "text/utf8.hpp"

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

std::expected<std::filesystem::path, std::string> executable_dir() {
  char target[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  if (length < 0) return std::unexpected(os_error_text(errno));
  return std::filesystem::path(std::string(target, static_cast<std::size_t>(length))).parent_path();
}

std::optional<std::string> unicode_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::tm> local_time(std::time_t when) {
  std::tm local{};
  // Null means the year does not fit into the result.
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  return local;
}

// _exit skips exit handlers and static destructors, and with them the usual flush, hence the two
// calls before it.
void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
