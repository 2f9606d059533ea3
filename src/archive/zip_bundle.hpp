#pragma once
// Files and folders as one ZIP archive that is made while it is read, so that an upload can send
// any number of them as one body of known size without a temporary file.
//
// The archive is laid out whole before its first byte is read: every file is read once for its
// CRC-32, then entries are stored (no compression: it is fast, and most shared files are already
// compressed) with complete local headers and no data descriptors, which some unzippers mishandle.
// Only the headers live in memory; file contents are read from disk as their bytes are asked for.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_source.hpp"

// How far the first pass (each file read for its CRC-32) has come: bytes read of all to read.
using BundleProgress = std::function<void(std::uint64_t read, std::uint64_t total)>;
// Asked between pieces of the walk and of the first pass; true stops make().
using BundleCancelled = std::function<bool()>;
inline constexpr const char* kBundleCancelled = "upload cancelled";

// What a bundle of some items holds, found by walking them without reading any file.
struct BundlePlan {
  struct Item {
    std::string name;  // the name it stands under at the top of the archive
    std::filesystem::path path;
    bool is_folder = false;
  };
  struct Part {
    std::string name;              // UTF-8, '/' between parts, a trailing '/' for a folder
    std::filesystem::path source;  // the file or folder it is made from
    bool is_folder = false;
  };
  std::vector<Item> items;
  std::vector<Part> parts;   // every entry, in archive order
  std::size_t left_out = 0;  // what the walk found inside folders and left out on purpose
};

// An item as a bundle takes it: absolute, no "." or ".." parts, no trailing separator.
std::filesystem::path normal_item_path(const std::filesystem::path& given);

// kFileChangedWhileUploading naming the file: "<text>: <path>".
std::string changed_file_text(const std::filesystem::path& path);

class ZipBundle final : public ByteSource {
 public:
  // The archive of `items` (paths of files and folders, made absolute and normalised: "a/b/..",
  // "a/./b" and a trailing separator name what they lead to), in their order, each at the top
  // under its own name; a folder holds its contents, sorted by name.
  //
  // Names: a name that is not UTF-8 is made readable (readable_name: "%XX" escapes); '\' and
  // control characters become '_'; then a name taken before within the same folder (letters
  // compared without case, as Windows and macOS do) gets " (2)", " (3)", ... before its
  // extension. No name starts with "./" or "../".
  //
  // Inside folders, files and symbolic links to files within the item go in; left out on
  // purpose, and counted (left_out()), are sockets, pipes and devices, links to folders (no loops),
  // links leading outside the item the user chose (a link is public, so nothing outside what was
  // chosen goes up unseen), and links that lead nowhere (dangling, or a loop). An item given is
  // taken as named: a link given is followed, a link to a folder is that folder, and an item that
  // is not a file or folder cannot go in.
  //
  // Errors, all before anything is read for sending:
  //   "cannot read file: <path>: <reason>" or "cannot read folder: <path>: <reason>" for the first
  //   path that cannot go in (a folder that cannot be listed or entered, an entry whose type
  //   cannot be read, a file that cannot be read), followed by " (and N more that cannot be
  //   read)" when there are more; "nothing to share" for no items; "nothing to share: the folder
  //   is empty" for one empty folder ("the folders are empty" for several); kBundleCancelled once
  //   `cancelled` answers true.
  static std::expected<ZipBundle, std::string> make(const std::vector<std::filesystem::path>& items,
                                                    const BundleProgress& progress = {},
                                                    const BundleCancelled& cancelled = {});
  // The walk of make() alone: the same names, left-outs and errors, no file opened or read.
  static std::expected<BundlePlan, std::string> plan(
      const std::vector<std::filesystem::path>& items, const BundleCancelled& cancelled = {});

  ZipBundle(ZipBundle&&) noexcept;
  ZipBundle& operator=(ZipBundle&&) noexcept;
  ~ZipBundle() override;

  std::uint64_t size() const override { return size_; }
  // Serves any offset. A file's data read from its start to its end is checked against what the
  // first pass found (size, modification time, CRC-32, and the file's own stamp while it was
  // open); a difference fails this read and every later one with changed_file_text(path), and
  // a file that ends early fails the same way (nothing is padded).
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                  std::size_t capacity) const override;
  // Fails if any check so far failed, or if the file read last has changed since it was opened.
  std::expected<void, std::string> check_unchanged() const override;

  // Files and folders in the archive, each folder one entry.
  std::size_t entry_count() const { return entries_.size(); }
  // The names the items stand under at the top of the archive, in their order.
  const std::vector<std::string>& item_names() const { return item_names_; }
  // How many entries inside folders were left out on purpose (see make()).
  std::size_t left_out() const { return left_out_; }

  // One entry as laid out.
  struct Entry {
    std::string name;              // UTF-8, '/' between parts, a trailing '/' for a folder
    std::filesystem::path source;  // the file its data is read from; empty for a folder
    bool is_folder = false;
    std::uint64_t size = 0;                      // of the data
    std::uint32_t crc = 0;                       // of the data, as the first pass read it
    std::filesystem::file_time_type modified{};  // as the first pass found it
    std::uint64_t header_offset = 0;
    std::string local_header;  // complete, with the name and extra fields
  };
  struct ReadState;

 private:
  ZipBundle() = default;
  std::expected<std::size_t, std::string> read_piece(std::uint64_t offset, char* into,
                                                     std::size_t capacity) const;

  std::vector<Entry> entries_;  // in archive order, by header_offset
  std::vector<std::string> item_names_;
  std::size_t left_out_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::string directory_;  // the central directory and the end records
  std::uint64_t size_ = 0;
  std::unique_ptr<ReadState> state_;  // what reading has reached; behind a lock
};
