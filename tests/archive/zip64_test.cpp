// Bundles past the limits of the plain ZIP records, read back by every reader: a file over 4 GiB
// (sparse, so it costs no disk; the archive written from it is sparse too) with an entry after it
// at an offset past 4 GiB, and more than 65,535 entries. Each archive is made once and handed to
// all the readers in one test, since making the huge one reads 4 GiB twice.
#include <fcntl.h>
#include <unistd.h>

#include "archive_readers.hpp"
#include "memory_usage.hpp"

namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The last bytes of the archive: the Zip64 end record (56), its locator (20), the end record (22).
std::string archive_tail(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  in.seekg(-98, std::ios::end);
  std::string tail(98, '\0');
  in.read(tail.data(), tail.size());
  return tail;
}

struct Readers {
  ScratchFolder script_folder;
  std::vector<ZipReader> all;
  Readers() {
    write_file_bytes(script_folder / "zip_reader.py", kPythonZipReader);
    all = zip_readers(script_folder / "zip_reader.py");
  }
};

TEST(Zip64, FileOverFourGibibytesAndTheEntryAfterItAreReadBackByEveryReader) {
  constexpr std::uint64_t kHugeSize = (std::uint64_t{4} << 30) + 100;  // past 0xFFFFFFFF
  ScratchFolder scratch;
  fs::path folder = scratch / "big";
  fs::create_directories(folder);
  write_file_bytes(folder / "a first.txt", "before the huge file\n");
  write_file_bytes(folder / "c last.txt", "after the huge file\n");
  {
    // Bytes at its start, middle and end, so that its CRC-32 is not that of zeros alone.
    int file = ::open((folder / "b huge.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    for (std::uint64_t at : {std::uint64_t{0}, kHugeSize / 2, kHugeSize - 4})
      ASSERT_EQ(::pwrite(file, "data", 4, static_cast<off_t>(at)), 4);
    ::close(file);
  }

  bool peak_reset = reset_peak_memory();
  long long before = peak_reset ? process_memory_bytes("VmRSS") : process_memory_bytes("VmHWM");
  auto bundle = ZipBundle::make({folder});
  ASSERT_TRUE(bundle) << bundle.error();
  auto archive = scratch / "big.zip";
  auto written = write_archive(*bundle, archive);
  ASSERT_TRUE(written) << written.error();
  long long growth = process_memory_bytes("VmHWM") - before;
  RecordProperty("peak_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, 64ll << 20) << "memory grew by " << (growth >> 20) << " MiB";

  std::string tail = archive_tail(archive);
  EXPECT_EQ(le32(tail, 0), 0x06064b50u) << "the Zip64 end record";
  EXPECT_EQ(le32(tail, 56), 0x07064b50u) << "its locator";
  EXPECT_EQ(le32(tail, 76), 0x06054b50u) << "the end record";
  EXPECT_EQ(le32(tail, 76 + 16), 0xFFFFFFFFu) << "the directory's offset is in the Zip64 record";

  Readers readers;
  for (const ZipReader& reader : readers.all) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(
        listed_names(reader, archive),
        (std::vector<std::string>{"big", "big/a first.txt", "big/b huge.bin", "big/c last.txt"}));
    ToolRun details = run_reader(fill(reader.details, archive));
    EXPECT_TRUE(details.ok) << details.out;
    EXPECT_NE(details.out.find(std::to_string(kHugeSize)), std::string::npos) << details.out;
    ToolRun last = run_reader(fill(reader.print, archive, {}, "big/c last.txt"));
    EXPECT_TRUE(last.ok) << last.out;
    EXPECT_EQ(last.out, "after the huge file\n");
    // The huge file's CRC-32 is checked by the readers that read 4 GiB in seconds.
    if (!reader.checks_gibibytes_quickly) continue;
    ToolRun test = run_reader(fill(reader.test, archive));
    EXPECT_TRUE(test.ok) << test.out;
  }
}

TEST(Zip64, MoreThan65535EntriesAreReadBackByEveryReader) {
  constexpr int kFolders = 7, kFilesEach = 10000;
  constexpr std::size_t kEntries = 1 + kFolders + kFolders * kFilesEach;
  ScratchFolder scratch;
  for (int d = 0; d < kFolders; ++d) {
    fs::path folder = scratch / "many" / ("folder " + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesEach; ++f) {
      int file = ::open((folder / ("f" + std::to_string(f))).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
    }
  }
  write_file_bytes(scratch / "many/folder 6/f9999", "the last one");

  auto bundle = ZipBundle::make({scratch / "many"});
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->entry_count(), kEntries);
  auto archive = scratch / "many.zip";
  auto written = write_archive(*bundle, archive);
  ASSERT_TRUE(written) << written.error();
  std::string tail = archive_tail(archive);
  EXPECT_EQ(le32(tail, 0), 0x06064b50u) << "the Zip64 end record";
  EXPECT_EQ(le32(tail, 76 + 8), 0xFFFFFFFFu) << "both counts are in the Zip64 record";

  Readers readers;
  for (const ZipReader& reader : readers.all) {
    SCOPED_TRACE(reader.name);
    std::vector<std::string> names = listed_names(reader, archive);
    ASSERT_EQ(names.size(), kEntries);
    EXPECT_EQ(names[1], "many/folder 0");
    EXPECT_EQ(names.back(), "many/folder 6/f9999");
    ToolRun test = run_reader(fill(reader.test, archive));
    EXPECT_TRUE(test.ok) << test.out;
    ToolRun last = run_reader(fill(reader.print, archive, {}, "many/folder 6/f9999"));
    EXPECT_EQ(last.out, "the last one");
  }
}

}  // namespace
