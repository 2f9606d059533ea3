#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <utility>

#include "platform/files.hpp"

namespace {

std::unexpected<std::string> last_os_error() {
  return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
}

bool is_folder(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE handle_of(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// The file's volume and index, size, and last write and change times (100 ns units).
std::expected<FileStamp, std::string> stamp_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(handle, &information) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
    return last_os_error();
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return FileStamp{information.dwVolumeSerialNumber,
                   join(information.nFileIndexHigh, information.nFileIndexLow),
                   join(information.nFileSizeHigh, information.nFileSizeLow),
                   static_cast<std::int64_t>(times.LastWriteTime.QuadPart),
                   static_cast<std::int64_t>(times.ChangeTime.QuadPart)};
}

}  // namespace

namespace {
// The length from which some calls refuse a path without the extended-length prefix (a folder's
// path must leave room for an 8.3 file name inside it).
constexpr std::size_t kShortestPathLimit = MAX_PATH - 12;
}  // namespace

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < kShortestPathLimit || text.starts_with(LR"(\\?\)") ||
      text.starts_with(LR"(\\.\)"))
    return text;
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  auto canonical = [](std::wstring_view part) {
    return std::filesystem::path(part).lexically_normal().make_preferred().native();
  };
  // (The standard library takes no "\\server" for a root name: the UNC form is made by hand.)
  if (separator(text[0]) && separator(text[1]))
    return LR"(\\?\UNC\)" + canonical(std::wstring_view(text).substr(2));
  if (text[1] == L':' && separator(text[2])) return LR"(\\?\)" + canonical(text);
  return text;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  const std::wstring& path = folder.native();
  if (path.empty() || ::CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
  if (error == ERROR_PATH_NOT_FOUND && folder.has_relative_path() &&
      folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path()); !parent) return parent;
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
  }
  return std::unexpected(os_error_text(static_cast<int>(error)));
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  if (path_holds_nul(path)) return std::unexpected(kPathHoldsNul);
  // What the system answers for opening an empty path, without a temporary file made first.
  if (path.empty()) return std::unexpected(os_error_text(ERROR_PATH_NOT_FOUND));
  // The temporary file sits beside the target so that the move never crosses volumes.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary =
      path.parent_path() /
      (L"." + path.filename().native() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
       L"-" + std::to_wstring(counter++));
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_os_error();

  DWORD error = ERROR_SUCCESS;
  while (!bytes.empty() && error == ERROR_SUCCESS) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) error = ::GetLastError();
    bytes.remove_prefix(written);
  }
  if (error == ERROR_SUCCESS && !::FlushFileBuffers(file)) error = ::GetLastError();
  ::CloseHandle(file);
  if (error == ERROR_SUCCESS && !::MoveFileExW(temporary.c_str(), path.c_str(),
                                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = ::GetLastError();
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(os_error_text(static_cast<int>(error)));
  }
  return {};
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
  if (path_holds_nul(path)) return std::unexpected(kPathHoldsNul);
  // (Windows has no files whose reported size differs from their contents: nothing is read into
  // memory here, so `in_memory_` stays false.)
  // A folder fails here with the system's "access denied"; others may go on writing or renaming
  // the file, as on Linux.
  HANDLE handle = ::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return std::unexpected("not a regular file");
  }
  auto stamp = stamp_of(handle);
  if (!stamp) {
    ::CloseHandle(handle);
    return std::unexpected(stamp.error());
  }
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    ::CloseHandle(handle);
    return std::unexpected("cannot open the file: too many open files");
  }
  InputFile file(descriptor, stamp->size, *stamp);
  char first;
  if (auto readable = file.read_at(0, &first, 1); !readable)
    return std::unexpected(readable.error());
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_), stamp_(other.stamp_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::_close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
    stamp_ = other.stamp_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::_close(descriptor_);
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, char* into,
                                                           std::size_t capacity) const {
  // A read at an explicit offset: calls from two threads never move a shared file position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
  if (!::ReadFile(handle_of(descriptor_), into, wanted, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return last_os_error();
  }
  return got;
}

std::expected<void, std::string> InputFile::check_unchanged() const {
  auto now = stamp_of(handle_of(descriptor_));
  if (!now) return std::unexpected(now.error());
  if (*now != stamp_) return std::unexpected(kFileChangedWhileUploading);
  return {};
}
