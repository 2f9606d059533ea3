/*
 * Takes the home folder from the user database entry of the real user id, not from the HOME
 * variable.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/home_dir.hpp"

std::optional<std::filesystem::path> home_dir() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit. The buffer doubles, from 1024 to 2048 and so on, until
    // it has reached 1 MiB; after that the answer is empty.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}
