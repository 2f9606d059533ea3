/*
 * Implements folder creation, atomic file replacement and the readable upload file on Linux system
 * calls. Replacing goes through a flushed temporary file and a rename. Opening checks the file
 * type, probes one byte and then settles on one of two modes: reads go to the open descriptor, or
 * to a copy in memory when the reported size cannot be relied on. Size, reads and the change check
 * all follow that choice, which stays fixed once open returns.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"

namespace {

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

// write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. On false, errno still holds the cause.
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

// Times become whole nanoseconds: 2 s and 5 ns give 2000000005, so two changes within the same
// second can still differ.
FileStamp stamp_of(const struct stat& status) {
  auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                   nanoseconds(status.st_ctim)};
}

// The kernel's pseudo file systems: their files are made as they are read, and the size they
// report (often 0 or a page) says nothing of what they yield.
bool on_pseudo_file_system(int descriptor) {
  struct statfs system{};
  // When the file system cannot be determined, the file is treated as an ordinary one.
  if (::fstatfs(descriptor, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case 0x62656570:  // configfs (not in this system's header)
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
      return true;
    default:
      return false;
  }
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
  if (path_holds_nul(path)) return std::unexpected(kPathHoldsNul);
  // The temporary file sits beside the target so that the rename never crosses file systems.
  std::filesystem::path folder = path.parent_path();
  // For "settings.json" the pattern is ".settings.json.tmp-XXXXXX"; mkostemp replaces the X's in
  // place, so the string then names the file that was really created.
  std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (descriptor < 0) return last_os_error();

  int error = 0;
  // The data is flushed before the rename, so that a crash cannot leave the new name on incomplete
  // contents. The first error is kept, since later calls may overwrite errno.
  if (!write_all(descriptor, bytes) || ::fsync(descriptor) != 0) error = errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(error));
  }
  // Make the rename itself durable; the new contents are complete either way.
  int folder_descriptor =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or flushed is not reported, because the replacement has already
  // happened.
  if (folder_descriptor >= 0) {
    ::fsync(folder_descriptor);
    ::close(folder_descriptor);
  }
  return {};
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
  if (path_holds_nul(path)) return std::unexpected(kPathHoldsNul);
  // Non-blocking, so that opening a pipe nobody writes to returns at once.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return last_os_error();
  struct stat status{};
  int error = ::fstat(descriptor, &status) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
  if (error != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    if (error != 0) return std::unexpected(os_error_text(error));
    return std::unexpected("not a regular file");
  }
  // From here the object owns the descriptor, so the early returns below close it through the
  // destructor.
  InputFile file(descriptor, static_cast<std::uint64_t>(status.st_size), stamp_of(status));
  char first;
  // Opening can succeed where reading fails, so one byte is read now to report that error here. An
  // empty file yields 0 and passes.
  auto readable = file.read_at(0, &first, 1);
  if (!readable) return std::unexpected(readable.error());
  // A reported size of 0 with one byte read proves the size wrong; a truly empty file reads 0
  // bytes and stays on the descriptor.
  if ((file.size_ == 0 && *readable == 1) || on_pseudo_file_system(descriptor)) {
    // The size is not the contents: read what the file yields, then serve that.
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
      // The length gathered so far is the next offset, so short reads leave no gaps.
      auto got = file.read_at(contents.size(), buffer, sizeof buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      contents.append(buffer, *got);
    }
    file.contents_ = std::move(contents);
    file.size_ = file.contents_.size();
    file.in_memory_ = true;
  }
  return file;
}

// The source is left with -1, so its destructor closes nothing; open relies on this when it
// returns its local file.
InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      stamp_(other.stamp_),
      in_memory_(other.in_memory_),
      contents_(std::move(other.contents_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
    stamp_ = other.stamp_;
    in_memory_ = other.in_memory_;
    contents_ = std::move(other.contents_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, char* into,
                                                           std::size_t capacity) const {
  if (in_memory_) {
    // An offset at or past the end gives 0, the same end mark pread gives, and keeps the
    // subtraction below from wrapping around.
    if (offset >= contents_.size()) return 0;
    std::size_t count = std::min<std::uint64_t>(capacity, contents_.size() - offset);
    std::memcpy(into, contents_.data() + offset, count);
    return count;
  }
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone. It may return fewer
    // bytes than asked for, so callers go on until they get 0.
    ssize_t got = ::pread(descriptor_, into, capacity, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_os_error();
  }
}

std::expected<void, std::string> InputFile::check_unchanged() const {
  if (in_memory_) return {};
  struct stat status{};
  if (::fstat(descriptor_, &status) != 0) return last_os_error();
  // The stamp includes the change time, so rewriting the contents and then setting the old
  // modification time back still counts as a change.
  if (stamp_of(status) != stamp_) return std::unexpected(kFileChangedWhileUploading);
  return {};
}
