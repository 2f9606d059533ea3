#pragma once
// ZIP bundles written out through read_at and read back by ZIP readers that no one here wrote:
// Info-ZIP's unzip, 7-Zip (p7zip-full), bsdtar (libarchive-tools) and Python's zipfile, each run
// as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zip_bundle.hpp"
#include "test_support.hpp"

// `path` as one word of a shell command line.
inline std::string shell_word(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a ZIP reader's command line prints (standard output and error together), and whether it
// exited with 0. UTF-8 names are read as UTF-8 only in a UTF-8 locale.
inline ToolRun run_reader(const std::string& command_line) {
  return run_tool("LC_ALL=C.UTF-8 " + command_line + " 2>&1");
}

// Writes the whole bundle to `path` through read_at, as an upload reads it. Blocks of zeros are
// skipped with a seek, so that an archive holding a sparse file is sparse too and costs no disk.
inline std::expected<void, std::string> write_archive(const ZipBundle& bundle,
                                                      const std::filesystem::path& path,
                                                      std::size_t chunk = 1 << 20) {
  int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return std::unexpected("cannot create " + path.string());
  std::vector<char> buffer(chunk);
  const std::vector<char> zero_block(chunk);
  std::uint64_t offset = 0;
  std::expected<void, std::string> result;
  for (;;) {
    auto got = bundle.read_at(offset, buffer.data(), buffer.size());
    if (!got) {
      result = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    bool zeros = std::memcmp(buffer.data(), zero_block.data(), *got) == 0;
    if (!zeros && ::pwrite(file, buffer.data(), *got, static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(*got)) {
      result = std::unexpected("cannot write " + path.string());
      break;
    }
    offset += *got;
  }
  if (result && offset != bundle.size())
    result = std::unexpected("read " + std::to_string(offset) + " bytes of " +
                             std::to_string(bundle.size()));
  if (result && ::ftruncate(file, static_cast<off_t>(offset)) != 0)
    result = std::unexpected("cannot size " + path.string());
  ::close(file);
  return result;
}

// Python's zipfile, run as a script: `python3 <script> <what> <archive> [<argument>]`.
inline constexpr const char* kPythonZipReader = R"(import sys, zipfile
what, archive = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    if what == 'list':
        for info in z.infolist(): print(info.filename)
    elif what == 'extract':
        z.extractall(sys.argv[3])
    elif what == 'test':
        bad = z.testzip()
        if bad is not None: sys.exit('bad CRC in ' + bad)
    elif what == 'print':
        with z.open(sys.argv[3]) as entry:
            while chunk := entry.read(1 << 20): sys.stdout.buffer.write(chunk)
    elif what == 'details':
        for info in z.infolist():
            print('%s|%d|%04d-%02d-%02d %02d:%02d:%02d|%d' % ((info.filename, info.file_size) +
                  info.date_time + (info.extract_version,)))
)";

// One reader and its command lines; {archive}, {out} and {entry} are filled in.
struct ZipReader {
  std::string name;
  std::string list;               // the entries' names, in the archive's order
  bool lists_technical;           // 7-Zip's "Path = " blocks rather than one name a line
  std::string extract;            // everything into {out}
  std::string test;               // every entry read and its CRC-32 checked
  std::string print;              // one entry's bytes on standard output
  std::string details;            // a listing that shows each entry's size
  bool restores_times;            // extraction sets modification times
  bool checks_gibibytes_quickly;  // its test reads gigabytes in seconds (unzip's CRC-32 does not)
};

inline void PrintTo(const ZipReader& reader, std::ostream* out) { *out << reader.name; }

inline std::vector<ZipReader> zip_readers(const std::filesystem::path& python_script) {
  std::string python = "python3 " + shell_word(python_script);
  return {
      {"InfoZipUnzip", "unzip -Z1 {archive}", false, "unzip -q {archive} -d {out}",
       "unzip -tq {archive}", "unzip -p {archive} {entry}", "unzip -Zl {archive}", true, false},
      {"SevenZip", "7z l -slt {archive}", true, "7z x -y -bd -o{out} {archive}",
       "7z t -bd {archive}", "7z x -so {archive} {entry}", "7z l -slt {archive}", true, true},
      {"Bsdtar", "bsdtar -tf {archive}", false, "bsdtar -xf {archive} -C {out}",
       "bsdtar -xOf {archive} >/dev/null", "bsdtar -xOf {archive} {entry}", "bsdtar -tvf {archive}",
       true, true},
      {"PythonZipfile", python + " list {archive}", false, python + " extract {archive} {out}",
       python + " test {archive}", python + " print {archive} {entry}",
       python + " details {archive}", false, true},
  };
}

inline std::string fill(std::string command, const std::filesystem::path& archive,
                        const std::filesystem::path& out = {}, const std::string& entry = {}) {
  auto replace = [&](const std::string& key, const std::string& value) {
    for (std::size_t at; (at = command.find(key)) != std::string::npos;)
      command.replace(at, key.size(), value);
  };
  replace("{archive}", shell_word(archive));
  replace("{out}", shell_word(out));
  replace("{entry}", shell_word(entry));
  return command;
}

// The names a reader lists, without the trailing '/' of folders (7-Zip shows none).
inline std::vector<std::string> listed_names(const ZipReader& reader,
                                             const std::filesystem::path& archive) {
  ToolRun run = run_reader(fill(reader.list, archive));
  EXPECT_TRUE(run.ok) << reader.name << " cannot list the archive:\n" << run.out;
  std::vector<std::string> names;
  std::istringstream lines(run.out);
  bool in_entries = !reader.lists_technical;
  for (std::string line; std::getline(lines, line);) {
    if (reader.lists_technical) {
      // The archive's own block comes first, then "----------", then one block an entry.
      if (line == "----------") in_entries = true;
      if (!in_entries || !line.starts_with("Path = ")) continue;
      line = line.substr(7);
    }
    if (line.empty()) continue;
    if (line.ends_with('/')) line.pop_back();
    names.push_back(line);
  }
  return names;
}

// The files and folders below `root`: relative UTF-8 path -> contents, "<folder>" for a folder.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).string();
    tree[relative] = item.is_directory() ? "<folder>" : read_file_bytes(item.path());
  }
  return tree;
}
