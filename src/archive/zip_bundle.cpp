#include "archive/zip_bundle.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/this_process.hpp"
#include "text/utf8.hpp"

namespace fs = std::filesystem;
using Entry = ZipBundle::Entry;

// What reading has reached: the one file open for its data, and the CRC-32 of that file's bytes
// read so far in order.
struct ZipBundle::ReadState {
  std::mutex lock;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open_entry = kNone;
  std::optional<InputFile> file;
  std::size_t crc_entry = kNone;  // the entry whose data is being read in order
  std::uint64_t crc_through = 0;  // how far
  std::uint32_t crc = 0;
  std::optional<std::string> failure;  // once a check fails, every read fails with it
};

namespace {

// Fields of this width hold 0xFFFF.../0xFFFF when the value is in a Zip64 record instead.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint16_t kUtf8Names = 1 << 11;         // general purpose flag: names are UTF-8
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;  // Unix, so that the modes below are read
constexpr std::uint16_t kNeedsDefault = 20, kNeedsZip64 = 45;

void put16(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put32(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string error_text(const std::error_code& error) {
#ifdef _WIN32
  if (error.category() != std::system_category())
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
#endif
  return os_error_text(error.value());
}

std::int64_t unix_seconds(fs::file_time_type time) {
  auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
}

// MS-DOS time and date, in local time as unzippers take them, clamped to the years they hold.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::int64_t seconds) {
  std::optional<std::tm> local = local_time(static_cast<std::time_t>(seconds));
  if (!local || local->tm_year + 1900 < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00
  int year = local->tm_year + 1900;
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  return {static_cast<std::uint16_t>((local->tm_hour << 11) | (local->tm_min << 5) |
                                     (local->tm_sec / 2)),
          static_cast<std::uint16_t>(((year - 1980) << 9) | ((local->tm_mon + 1) << 5) |
                                     local->tm_mday)};
}

// The extended timestamp's modification time: seconds since 1970 UTC as a signed 32-bit number.
std::uint32_t timestamp_field(std::int64_t seconds) {
  seconds = std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds));
}

void put_timestamp_extra(std::string& out, std::int64_t seconds) {
  put16(out, 0x5455);
  put16(out, 5);
  out.push_back(1);  // the modification time is present
  put32(out, timestamp_field(seconds));
}

// Unix modes in the upper half: 0755 for folders and for files their owner may run, else 0644;
// the MS-DOS folder bit in the lower half.
std::uint32_t external_attributes(const Entry& entry, bool executable) {
  if (entry.is_folder) return (040755u << 16) | 0x10;
  return (executable ? 0100755u : 0100644u) << 16;
}

// The fields the local and the central header share, from "version needed" to the extra
// field's length.
void put_shared_fields(std::string& out, const Entry& entry, bool zip64, std::size_t extra_size) {
  bool large = entry.size >= kMax32;
  auto [time, date] = dos_time_date(unix_seconds(entry.modified));
  put16(out, zip64 ? kNeedsZip64 : kNeedsDefault);
  put16(out, kUtf8Names);
  put16(out, 0);  // stored
  put16(out, time);
  put16(out, date);
  put32(out, entry.crc);
  put32(out, large ? kMax32 : entry.size);  // compressed, the same when stored
  put32(out, large ? kMax32 : entry.size);
  put16(out, entry.name.size());
  put16(out, extra_size);
}

std::string local_header(const Entry& entry, bool needs_zip64_offset) {
  bool large = entry.size >= kMax32;
  std::string extra;
  if (large) {  // a local Zip64 field holds both sizes
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, entry.size);
    put64(extra, entry.size);
  }
  put_timestamp_extra(extra, unix_seconds(entry.modified));

  std::string out;
  put32(out, 0x04034b50);
  // Needing Zip64 as its central header does, so that the two agree.
  put_shared_fields(out, entry, large || needs_zip64_offset, extra.size());
  out += entry.name;
  out += extra;
  return out;
}

void put_central_header(std::string& out, const Entry& entry, bool executable) {
  bool large = entry.size >= kMax32;
  bool far = entry.header_offset >= kMax32;
  std::string extra;
  if (large || far) {  // only the fields whose header field overflows, in this order
    put16(extra, 0x0001);
    put16(extra, (large ? 16 : 0) + (far ? 8 : 0));
    if (large) {
      put64(extra, entry.size);
      put64(extra, entry.size);
    }
    if (far) put64(extra, entry.header_offset);
  }
  put_timestamp_extra(extra, unix_seconds(entry.modified));

  put32(out, 0x02014b50);
  put16(out, kMadeByUnix);
  put_shared_fields(out, entry, large || far, extra.size());
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, external_attributes(entry, executable));
  put32(out, far ? kMax32 : entry.header_offset);
  out += entry.name;
  out += extra;
}

// The end records after the central directory. A count of 0xFFFF is itself the mark that the
// Zip64 record holds the count, so the Zip64 records start there.
void put_end_records(std::string& out, std::uint64_t count, std::uint64_t directory_size,
                     std::uint64_t directory_offset) {
  if (count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
    std::uint64_t record_offset = directory_offset + directory_size;
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, kMadeByUnix);
    put16(out, kNeedsZip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // the disk the directory starts on
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, 0x07064b50);  // the locator
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);  // disks in all
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, kMax16));
  put16(out, std::min(count, kMax16));
  put32(out, std::min(directory_size, kMax32));
  put32(out, std::min(directory_offset, kMax32));
  put16(out, 0);  // comment
}

// ---- the walk: what goes in, under which names ------------------------------------------

// Names already taken within one folder, letters compared without case (Windows and macOS
// extract "A.txt" and "a.txt" into one file).
using TakenNames = std::set<std::string>;

std::string name_key(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// `name`, or with " (2)", " (3)", ... before its extension when one before took it.
std::string unused_name(const std::string& name, bool is_folder, TakenNames& taken) {
  std::string candidate = name;
  std::size_t dot = is_folder ? std::string::npos : name.rfind('.');
  if (dot == 0) dot = std::string::npos;  // a hidden file's name is all stem
  for (int n = 2; !taken.insert(name_key(candidate)).second; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    candidate =
        dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
  }
  return candidate;
}

// The name one file or folder stands under: readable, with '\' (a separator to Windows
// extractors) and control characters, which the format forbids in names, as '_'.
std::string entry_name_of(const fs::path& path) {
  std::string name = readable_name(path_to_utf8(path.filename()));
  for (char& c : name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return name;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

struct Walk {
  BundlePlan plan;
  const BundleCancelled* cancelled = nullptr;
  bool stopped = false;
  std::string first_problem;
  std::size_t problem_count = 0;
};

void note_problem(Walk& walk, std::string text) {
  if (walk.problem_count++ == 0) walk.first_problem = std::move(text);
}

std::string folder_problem(const fs::path& path, const std::error_code& error) {
  return "cannot read folder: " + path_to_utf8(path) + ": " + error_text(error);
}

bool walk_stopped(Walk& walk) {
  if (!walk.stopped && *walk.cancelled && (*walk.cancelled)()) walk.stopped = true;
  return walk.stopped;
}

// What a link inside the item `root` (its real path) leads to: a file that goes in, or nothing
// (left out), or an error that refuses the share.
enum class LinkVerdict { kFile, kLeftOut, kProblem };
LinkVerdict judge_link(Walk& walk, const fs::path& link, const fs::path& root) {
  std::error_code error;
  fs::path target = fs::canonical(link, error);
  if (error) {
    // Leading nowhere (missing, a loop, through a file) is nothing to share; anything else is a
    // place the walk cannot read.
    if (error == std::errc::no_such_file_or_directory ||
        error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory)
      return LinkVerdict::kLeftOut;
    note_problem(walk, "cannot read file: " + path_to_utf8(link) + ": " + error_text(error));
    return LinkVerdict::kProblem;
  }
  if (!is_within(target, root)) return LinkVerdict::kLeftOut;
  fs::file_status status = fs::status(target, error);
  if (error) {
    note_problem(walk, "cannot read file: " + path_to_utf8(link) + ": " + error_text(error));
    return LinkVerdict::kProblem;
  }
  return fs::is_regular_file(status) ? LinkVerdict::kFile : LinkVerdict::kLeftOut;
}

void walk_folder(Walk& walk, const fs::path& path, const std::string& name, const fs::path& root) {
  if (walk_stopped(walk)) return;
  struct Child {
    std::string name;
    fs::path path;
    fs::file_type type;  // of the path itself; a link is not followed here
  };
  std::vector<Child> children;
  std::error_code error;
  fs::directory_iterator it(path, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    fs::file_type type = it->symlink_status(type_error).type();
    // A folder that can be listed but not entered: nothing inside it can be read.
    if (type_error) return note_problem(walk, folder_problem(path, type_error));
    children.push_back({entry_name_of(it->path()), it->path(), type});
  }
  if (error) return note_problem(walk, folder_problem(path, error));
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });

  walk.plan.parts.push_back({name + "/", path, true});
  TakenNames taken;
  for (const Child& child : children) {
    bool is_folder = child.type == fs::file_type::directory;
    bool is_file = child.type == fs::file_type::regular;
    if (child.type == fs::file_type::symlink) {
      LinkVerdict verdict = judge_link(walk, child.path, root);
      if (verdict == LinkVerdict::kProblem) continue;
      is_file = verdict == LinkVerdict::kFile;
    }
    if (!is_folder && !is_file) {  // nothing a recipient could use
      ++walk.plan.left_out;
      continue;
    }
    std::string child_name = name + "/" + unused_name(child.name, is_folder, taken);
    if (is_folder)
      walk_folder(walk, child.path, child_name, root);
    else
      walk.plan.parts.push_back({std::move(child_name), child.path, false});
  }
}

Walk walk_items(const std::vector<fs::path>& items, const BundleCancelled& cancelled) {
  Walk walk;
  walk.cancelled = &cancelled;
  TakenNames taken;
  for (const fs::path& given : items) {
    fs::path path = normal_item_path(given);
    std::error_code error;
    bool is_folder = fs::is_directory(path, error);  // a link to a folder is that folder
    std::string name = entry_name_of(path);
    if (name.empty()) {
      note_problem(walk, std::string(is_folder ? "cannot read folder: " : "cannot read file: ") +
                             path_to_utf8(given) + ": it has no name to stand under");
      continue;
    }
    name = unused_name(name, is_folder, taken);
    walk.plan.items.push_back({name, path, is_folder});
    if (!is_folder) {
      walk.plan.parts.push_back({name, path, false});
      continue;
    }
    fs::path root = fs::canonical(path, error);
    if (error) {
      note_problem(walk, folder_problem(path, error));
      continue;
    }
    walk_folder(walk, path, name, root);
  }
  return walk;
}

std::string problems_text(const Walk& walk) {
  if (walk.problem_count <= 1) return walk.first_problem;
  return walk.first_problem + " (and " + std::to_string(walk.problem_count - 1) +
         " more that cannot be read)";
}

// ---- the first pass: each file's CRC-32 ---------------------------------------------------

bool owner_may_run(const fs::path& path) {
  std::error_code ignored;
  return (fs::status(path, ignored).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Reads the file once for its CRC-32. Once something cannot go in, the rest are only opened, to
// count what else cannot.
struct FirstPass {
  const BundleProgress* progress = nullptr;
  const BundleCancelled* cancelled = nullptr;
  std::uint64_t total = 0, done = 0;
  std::chrono::steady_clock::time_point last_report{};
  std::vector<char> buffer = std::vector<char>(256 * 1024);

  void report(bool last = false) {
    if (!*progress) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - last_report < std::chrono::milliseconds(100)) return;
    last_report = now;
    (*progress)(done, total);
  }
};

void add_file(Walk& walk, FirstPass& pass, std::vector<Entry>& entries,
              std::vector<bool>& executable, const BundlePlan::Part& part) {
  const fs::path& path = part.source;
  auto problem = [&](const std::string& reason) {
    note_problem(walk, "cannot read file: " + path_to_utf8(path) + ": " + reason);
  };
  if (part.name.size() > kMax16) return problem("the name is too long for a ZIP archive");
  auto file = InputFile::open(path);
  if (!file) return problem(file.error());
  if (walk.problem_count > 0) return;
  std::error_code error;
  fs::file_time_type modified = fs::last_write_time(path, error);
  if (error) return problem(error_text(error));

  uLong crc = ::crc32(0, nullptr, 0);
  std::uint64_t offset = 0;
  for (;;) {
    if (walk_stopped(walk)) return;
    auto got = file->read_at(offset, pass.buffer.data(), pass.buffer.size());
    if (!got) return problem(got.error());
    if (*got == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(pass.buffer.data()), static_cast<uInt>(*got));
    offset += *got;
    pass.done += *got;
    pass.report();
  }
  if (offset != file->size()) return problem(kFileChangedWhileUploading);
  if (auto same = file->check_unchanged(); !same) return problem(same.error());

  Entry& entry = entries.emplace_back();
  entry.name = part.name;
  entry.source = path;
  entry.size = offset;
  entry.crc = static_cast<std::uint32_t>(crc);
  entry.modified = modified;
  executable.push_back(owner_may_run(path));
}

void add_folder(Walk& walk, std::vector<Entry>& entries, std::vector<bool>& executable,
                const BundlePlan::Part& part) {
  const fs::path& path = part.source;
  std::error_code error;
  fs::file_time_type modified = fs::last_write_time(path, error);
  if (error) return note_problem(walk, folder_problem(path, error));
  Entry& entry = entries.emplace_back();
  entry.name = part.name;
  entry.is_folder = true;
  entry.modified = modified;
  executable.push_back(true);
}

}  // namespace

fs::path normal_item_path(const fs::path& given) {
  std::error_code ignored;
  fs::path path = fs::absolute(given, ignored).lexically_normal();
  if (path.empty()) path = given.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

std::string changed_file_text(const fs::path& path) {
  return std::string(kFileChangedWhileUploading) + ": " + path_to_utf8(path);
}

std::expected<BundlePlan, std::string> ZipBundle::plan(const std::vector<fs::path>& items,
                                                       const BundleCancelled& cancelled) {
  if (items.empty()) return std::unexpected("nothing to share");
  Walk walk = walk_items(items, cancelled);
  if (walk.stopped) return std::unexpected(kBundleCancelled);
  if (walk.problem_count > 0) return std::unexpected(problems_text(walk));
  return std::move(walk.plan);
}

std::expected<ZipBundle, std::string> ZipBundle::make(const std::vector<fs::path>& items,
                                                      const BundleProgress& progress,
                                                      const BundleCancelled& cancelled) {
  if (items.empty()) return std::unexpected("nothing to share");
  Walk walk = walk_items(items, cancelled);
  if (walk.stopped) return std::unexpected(kBundleCancelled);

  FirstPass pass{&progress, &cancelled};
  for (const BundlePlan::Part& part : walk.plan.parts) {
    if (part.is_folder) continue;
    std::error_code error;
    std::uintmax_t size = fs::file_size(part.source, error);
    if (!error) pass.total += size;
  }
  pass.report(true);
  std::vector<Entry> entries;
  std::vector<bool> executable;  // beside entries
  for (const BundlePlan::Part& part : walk.plan.parts) {
    if (walk.stopped) break;
    if (part.is_folder)
      add_folder(walk, entries, executable, part);
    else
      add_file(walk, pass, entries, executable, part);
  }
  if (walk.stopped || walk_stopped(walk)) return std::unexpected(kBundleCancelled);
  if (walk.problem_count > 0) return std::unexpected(problems_text(walk));
  pass.report(true);
  std::size_t folder_items = 0;
  for (const auto& item : walk.plan.items) folder_items += item.is_folder ? 1 : 0;
  if (entries.size() == folder_items && folder_items == items.size())
    return std::unexpected(items.size() == 1 ? "nothing to share: the folder is empty"
                                             : "nothing to share: the folders are empty");

  ZipBundle bundle;
  for (const auto& item : walk.plan.items) bundle.item_names_.push_back(item.name);
  bundle.left_out_ = walk.plan.left_out;
  std::uint64_t offset = 0;
  for (Entry& entry : entries) {
    entry.header_offset = offset;
    entry.local_header = local_header(entry, offset >= kMax32);
    offset += entry.local_header.size() + entry.size;
  }
  bundle.directory_offset_ = offset;
  for (std::size_t i = 0; i < entries.size(); ++i)
    put_central_header(bundle.directory_, entries[i], executable[i]);
  put_end_records(bundle.directory_, entries.size(), bundle.directory_.size(), offset);
  bundle.size_ = offset + bundle.directory_.size();
  bundle.entries_ = std::move(entries);
  bundle.state_ = std::make_unique<ReadState>();
  return bundle;
}

ZipBundle::ZipBundle(ZipBundle&&) noexcept = default;
ZipBundle& ZipBundle::operator=(ZipBundle&&) noexcept = default;
ZipBundle::~ZipBundle() = default;

namespace {

// A failure of reading `source` for sending, naming it.
std::string read_failure(const fs::path& source, const std::string& error) {
  if (error == kFileChangedWhileUploading) return changed_file_text(source);
  return path_to_utf8(source) + ": " + error;
}

// The entry's file open for reading, still the size and modification time the first pass found.
std::expected<void, std::string> open_entry(ZipBundle::ReadState& state,
                                            const std::vector<Entry>& entries, std::size_t index) {
  if (state.open_entry == index) return {};
  state.file.reset();  // one descriptor at a time, however many files there are
  state.open_entry = ZipBundle::ReadState::kNone;
  const Entry& entry = entries[index];
  auto file = InputFile::open(entry.source);
  if (!file) return std::unexpected(read_failure(entry.source, file.error()));
  std::error_code error;
  fs::file_time_type modified = fs::last_write_time(entry.source, error);
  if (error || modified != entry.modified || file->size() != entry.size)
    return std::unexpected(changed_file_text(entry.source));
  state.file = std::move(*file);
  state.open_entry = index;
  return {};
}

// Once a file's data has been read to its end: the same bytes, and the file as it was opened.
std::expected<void, std::string> check_read_file(const ZipBundle::ReadState& state,
                                                 const Entry& entry) {
  if (state.crc != entry.crc) return std::unexpected(changed_file_text(entry.source));
  if (auto same = state.file->check_unchanged(); !same)
    return std::unexpected(read_failure(entry.source, same.error()));
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> ZipBundle::read_piece(std::uint64_t offset, char* into,
                                                              std::size_t capacity) const {
  ReadState& state = *state_;
  if (offset >= directory_offset_) {
    std::size_t at = static_cast<std::size_t>(offset - directory_offset_);
    std::size_t count = std::min(capacity, directory_.size() - at);
    std::memcpy(into, directory_.data() + at, count);
    return count;
  }
  auto after = std::upper_bound(
      entries_.begin(), entries_.end(), offset,
      [](std::uint64_t at, const Entry& entry) { return at < entry.header_offset; });
  std::size_t index = static_cast<std::size_t>(after - entries_.begin()) - 1;
  const Entry& entry = entries_[index];
  std::uint64_t within = offset - entry.header_offset;
  if (within < entry.local_header.size()) {
    std::size_t at = static_cast<std::size_t>(within);
    std::size_t count = std::min(capacity, entry.local_header.size() - at);
    std::memcpy(into, entry.local_header.data() + at, count);
    // An empty file has no data to read: the end of its header is the end of its data.
    if (at + count == entry.local_header.size() && !entry.is_folder && entry.size == 0) {
      if (auto opened = open_entry(state, entries_, index); !opened)
        return std::unexpected(opened.error());
      if (auto same = state.file->check_unchanged(); !same)
        return std::unexpected(read_failure(entry.source, same.error()));
    }
    return count;
  }

  std::uint64_t data_at = within - entry.local_header.size();
  std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, entry.size - data_at));
  if (auto opened = open_entry(state, entries_, index); !opened)
    return std::unexpected(opened.error());
  auto got = state.file->read_at(data_at, into, wanted);
  if (!got) return std::unexpected(read_failure(entry.source, got.error()));
  if (*got == 0) return std::unexpected(changed_file_text(entry.source));  // it ends early

  // The CRC-32 follows reads that go through the data in order; a read from its start (a
  // redirect's) begins it anew.
  if (data_at == 0) {
    state.crc_entry = index;
    state.crc_through = 0;
    state.crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  }
  if (state.crc_entry == index && state.crc_through == data_at) {
    state.crc = static_cast<std::uint32_t>(
        ::crc32(state.crc, reinterpret_cast<const Bytef*>(into), static_cast<uInt>(*got)));
    state.crc_through += *got;
    if (state.crc_through == entry.size) {
      if (auto same = check_read_file(state, entry); !same) return std::unexpected(same.error());
    }
  } else {
    state.crc_entry = ReadState::kNone;
  }
  return *got;
}

std::expected<std::size_t, std::string> ZipBundle::read_at(std::uint64_t offset, char* into,
                                                           std::size_t capacity) const {
  std::lock_guard guard(state_->lock);
  if (state_->failure) return std::unexpected(*state_->failure);
  // Fills the whole capacity where it can, across as many small files as it takes.
  std::size_t filled = 0;
  while (filled < capacity && offset + filled < size_) {
    auto got = read_piece(offset + filled, into + filled, capacity - filled);
    if (!got) {
      state_->failure = got.error();
      return std::unexpected(got.error());
    }
    filled += *got;
  }
  return filled;
}

std::expected<void, std::string> ZipBundle::check_unchanged() const {
  std::lock_guard guard(state_->lock);
  if (state_->failure) return std::unexpected(*state_->failure);
  if (!state_->file) return {};
  if (auto same = state_->file->check_unchanged(); !same)
    return std::unexpected(read_failure(entries_[state_->open_entry].source, same.error()));
  return {};
}
