/*
 * Finds the user's home folder and prepares a private folder for temporary files. The latter
 * prefers the session's runtime folder and falls back on the home folder; either way the folder is
 * created first and then checked for type, owner and mode.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/this_process.hpp"
#include "platform/user_folders.hpp"

// No entry for the user, which getpwuid_r reports as a null `found` without an error, gives an
// empty result, as does an empty folder name.
std::optional<std::filesystem::path> home_dir() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

// A relative XDG_RUNTIME_DIR is ignored, since it would depend on the working directory.
std::expected<std::filesystem::path, std::string> program_temp_folder() {
  std::filesystem::path folder;
  // The session's own runtime folder is the user's alone and emptied at log-out.
  if (auto runtime = unicode_environment_variable("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && (*runtime)[0] == '/') {
    folder = std::filesystem::path(*runtime) / "zorv";
  } else if (auto home = home_dir()) {
    folder = *home / ".cache" / "zorv" / "temporary";
  } else {
    return std::unexpected("the home folder is unknown");
  }
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  // Whoever made it, it must be the user's own folder and closed to others: a picture of the
  // screen is written there.
  struct stat status{};
  // lstat does not follow a link in the last place, so a symbolic link fails the folder test
  // below.
  if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
    return std::unexpected(folder.string() + " is not a folder of this user's");
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; 0700 leaves 0 and needs no
  // chmod.
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(os_error_text(errno));
  return folder;
}
