/*
 * Creates folders, replaces files in one step and reads regular files at given offsets.
 * Replacement writes a temporary file completely before renaming it over the target, so a reader
 * sees the old or the new contents. An InputFile owns its descriptor, passes it on when moved and
 * closes it at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"

namespace {

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

// write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the other
// 6. On false, errno still holds the reason.
bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return {};
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  // The temporary file sits beside the target so that the rename never crosses file systems.
  std::filesystem::path folder = path.parent_path();
  // For "a/b.txt" this gives "a/.b.txt.tmp-XXXXXX"; mkostemp overwrites the X's in place, so the
  // string then holds the real name.
  std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (descriptor < 0) return last_os_error();

  // Keeps the first failure, since later calls may change errno. The descriptor is closed in
  // either case, but the rename happens only if all went well: fsync before it makes sure the
  // target's name never leads to contents not yet stored.
  int error = 0;
  if (!write_all(descriptor, bytes) || ::fsync(descriptor) != 0) error = errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(error));
  }
  // Make the rename itself durable; the new contents are complete either way.
  int folder_descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure here is not reported, because the file has already been replaced.
  if (folder_descriptor >= 0) {
    ::fsync(folder_descriptor);
    ::close(folder_descriptor);
  }
  return {};
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe nobody writes to returns at once.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return last_os_error();
  struct stat status {};
  // The file type is looked at only after fstat has succeeded. Pipes, sockets and devices are
  // turned away as well as folders.
  int error = ::fstat(descriptor, &status) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
  if (error != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    if (error != 0) return std::unexpected(os_error_text(error));
    return std::unexpected("not a regular file");
  }
  // The size is the one at opening and is not updated if the file grows.
  InputFile file(descriptor, static_cast<std::uint64_t>(status.st_size));
  // A trial read brings out read errors now instead of at the first real use. An empty file
  // passes, as reading 0 bytes is a success.
  char first;
  if (auto readable = file.read_at(0, &first, 1); !readable) return std::unexpected(readable.error());
  return file;
}

// The source is left with -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// pread leaves the descriptor's file position alone, so calls do not affect each other. The result
// may be smaller than `capacity`, and 0 means the offset is at or past the end.
std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, char* into,
                                                           std::size_t capacity) const {
  for (;;) {
    ssize_t got = ::pread(descriptor_, into, capacity, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_os_error();
  }
}
