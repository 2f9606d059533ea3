#pragma once
// File access the program needs beyond the standard library: an atomic replace of a small file
// and a file opened for streaming into an upload. Errors read "<system message> (os error N)".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/byte_source.hpp"
#include "platform/system_text.hpp"

// The path named by UTF-8 text, and back. (A narrow std::filesystem::path is read in the ANSI code
// page on Windows, which would mangle every character outside it.)
inline std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

#ifdef _WIN32
// `path` as the system takes it at any length. A fully qualified path of 248 characters or more
// gets the extended-length prefix (\\?\ or \\?\UNC\): the system then takes it whether or not long
// paths are enabled on the machine. That form skips the system's normalising, so the path is made
// canonical first (\ between parts, no "." or ".." parts). Shorter and relative paths and device
// paths are left as they are.
std::wstring system_path(const std::filesystem::path& path);
#endif

// Creates `folder` and every missing folder above it; folders that exist already are fine. The
// folders made before a failure stay.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Replaces the file at `path` with `bytes`: written to a temporary file in the same folder,
// flushed to disk, then renamed over `path`, so a reader sees the old or the new contents and
// never a partial file. The new file is readable and writable by its owner only.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view bytes);

// A path the system cannot be handed: a NUL would end it early and name another file.
inline bool path_holds_nul(const std::filesystem::path& path) {
  return path.native().find(static_cast<std::filesystem::path::value_type>(0)) !=
         std::filesystem::path::string_type::npos;
}
inline constexpr const char* kPathHoldsNul =
    "the path contains a NUL character, which no file name can hold";

// What the file system reports of a file that changes whenever its contents do: its identity, its
// size and its modification and change times at their full resolution.
struct FileStamp {
  std::uint64_t volume = 0, id = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // in the system's own units
  bool operator==(const FileStamp&) const = default;
};

inline constexpr const char* kFileChangedWhileUploading =
    "the file changed while it was being uploaded";

// A regular file opened for reading, with its size; it is read from disk as it is needed. A file
// whose reported size is not its contents (one of a kernel's pseudo file systems such as /proc or
// /sys, or one that reports no size but has contents) is read whole when opened, so its size is
// that of what it yields. Move-only.
class InputFile final : public ByteSource {
 public:
  // Opens `path` and checks that its contents can be read. A folder fails with the system's "Is a
  // directory"; a pipe, device or socket with "not a regular file" (it has no end to upload
  // towards, and opening or reading it could wait forever); a path holding NUL with kPathHoldsNul.
  static std::expected<InputFile, std::string> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  std::uint64_t size() const override { return size_; }
  // Reads up to `capacity` bytes at `offset`; 0 means the end of the file.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                  std::size_t capacity) const override;
  // Whether the file is still as it was when opened, by what the file system reports of it; a
  // file read whole when opened cannot change. Fails with kFileChangedWhileUploading, or the
  // system's error when it cannot tell.
  std::expected<void, std::string> check_unchanged() const override;

 private:
  InputFile(int descriptor, std::uint64_t size, FileStamp stamp)
      : descriptor_(descriptor), size_(size), stamp_(stamp) {}
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  FileStamp stamp_;  // as opened
  bool in_memory_ = false;
  std::string contents_;  // when in_memory_
};
