#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_lock.hpp"
#include "platform/system_text.hpp"

std::expected<void, std::string> hold_lock_file(const std::filesystem::path& path) {
  // The descriptor stays open, and the lock with it, until the process ends. A lock taken on a
  // file that another process removed in the meantime holds nothing: take it again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int descriptor = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return std::unexpected(os_error_text(errno));
    if (::flock(descriptor, LOCK_EX) != 0) {
      int error = errno;
      ::close(descriptor);
      return std::unexpected(os_error_text(error));
    }
    struct stat held{}, named{};
    if (::fstat(descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return {};
    ::close(descriptor);
  }
  return std::unexpected("the lock file keeps being removed");
}

bool remove_unheld_lock_file(const std::filesystem::path& path) {
  int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return errno == ENOENT;
  bool free = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  if (free) ::unlink(path.c_str());  // while locked, so no one takes the old file meanwhile
  ::close(descriptor);
  return free;
}
