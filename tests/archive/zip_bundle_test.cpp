// A bundle of files and folders read back by the ZIP readers people use, and what cannot go in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>

#include "archive_readers.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

// Both times are whole, even seconds, so a two-second DOS time field can hold them without
// rounding: 56 stays 56, where 57 would become 56.
constexpr std::int64_t kFileTime = 1623760496;    // 2021-06-15 12:34:56 UTC
constexpr std::int64_t kFolderTime = 1500000000;  // 2017-07-14 02:40:00 UTC

// Sets access and modification time alike, with zero nanoseconds. AT_SYMLINK_NOFOLLOW makes a
// link's own times change rather than its target's. The ASSERT leaves just this helper, so a
// caller goes on after a failure, which gtest still records.
void set_time(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Follows links, and gives -1 when the path cannot be read. That equals neither kFileTime nor
// kFolderTime, so a file that was not extracted fails the comparison of times as well.
std::int64_t time_of(const fs::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

// A linear congruential generator whose unsigned arithmetic wraps modulo 2^32, so equal sizes and
// seeds give equal bytes in each run. From seed 7 the first state is 3429651764; shifted right by
// 16 it is 52332, whose low byte, 108, is the first byte.
std::string some_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return bytes;
}

// The whole bundle read through read_at in pieces of `chunk` bytes.
std::expected<std::string, std::string> read_whole(const ZipBundle& bundle, std::size_t chunk) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    // The next offset is the number of bytes gathered so far, so a piece shorter than the buffer
    // leaves no gap. Zero bytes mean the end; an error drops what was gathered.
    auto got = bundle.read_at(out.size(), buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

// A tree with what a share holds in life: Chinese names and spaces, nested and empty folders, an
// empty file, a link to a file inside, and what is left out (a link to a folder, a link to a file
// outside the folder, a dangling link, a pipe).
struct SharedTree {
  // Holds the files that `items` points to. Tests put their archive and script here too, beside
  // the items and not inside them, so that a second bundle of the same items does not pick them
  // up.
  ScratchFolder scratch;
  // The order matters: the archive lists the items as given here, not sorted.
  std::vector<fs::path> items;
  // What extracting the archive gives: relative path -> contents ("<folder>" for a folder).
  std::map<std::string, std::string> expected_tree;
  // Kept beside expected_tree because a map sorts its keys and so loses the archive's order.
  std::vector<std::string> expected_order;  // entry names as the archive lists them, no '/'

  SharedTree() {
    fs::path top = scratch / "照片 集";
    fs::create_directories(top / "sub/deeper");
    fs::create_directories(top / "空 文件夹");
    write_file_bytes(top / "a.txt", "hello\n");
    write_file_bytes(top / "sub/deeper/数据.bin", some_bytes(300 * 1024, 7));
    write_file_bytes(scratch / "outside.txt", "never shared through a link\n");
    // A relative target is resolved from the folder that holds the link, so this one leads to `top
    // / "a.txt"` and counts as inside.
    fs::create_symlink("a.txt", top / "link to file");
    fs::create_symlink(scratch / "outside.txt", top / "link outside");
    fs::create_symlink("nowhere", top / "dangling link");
    fs::create_symlink("sub", top / "link to folder");
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which gtest does not
    // allow in a constructor.
    EXPECT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    write_file_bytes(scratch / "read me.md", some_bytes(5000, 3));
    write_file_bytes(scratch / "empty.dat", "");
    // The file outside gets a time as well, though it is expected nowhere. The link to a.txt needs
    // none of its own, because its entry is expected to carry the time of the file it leads to.
    for (auto path : {scratch / "outside.txt", top / "a.txt", top / "sub/deeper/数据.bin",
                      scratch / "read me.md", scratch / "empty.dat"})
      set_time(path, kFileTime);
    // Folders come after all the writing above, since creating an entry in a folder moves the
    // folder's modification time. Setting the time of a child does not, so the order within this
    // list is free.
    for (auto path : {top / "sub/deeper", top / "sub", top / "空 文件夹", top})
      set_time(path, kFolderTime);
    items = {top, scratch / "read me.md", scratch / "empty.dat"};

    // A folder stands before its contents, and names within a folder go in byte order: "a.txt",
    // "link to file", "sub", then the Chinese name, whose UTF-8 bytes are above ASCII. The three
    // items keep the order of `items`, so "read me.md" precedes "empty.dat".
    expected_order = {"照片 集",           "照片 集/a.txt",      "照片 集/link to file",
                      "照片 集/sub",       "照片 集/sub/deeper", "照片 集/sub/deeper/数据.bin",
                      "照片 集/空 文件夹", "read me.md",         "empty.dat"};
    for (const auto& name : expected_order) {
      // The link is expected as a plain file with the contents of a.txt. The other names are also
      // paths below `scratch`, so their contents are read back from the disk.
      fs::path source = name == "照片 集/link to file" ? top / "a.txt" : scratch / name;
      expected_tree[name] = fs::is_directory(source) ? "<folder>" : read_file_bytes(source);
    }
  }
};

// The tree and its archive are made once and shared by all readers and tests of the suite, which
// therefore may read them but not change them. The members are static because gtest builds a new
// fixture object for each test.
class ArchiveReaders : public ::testing::TestWithParam<ZipReader> {
 protected:
  // The bundle is gone when this returns, so the two counts that the tests compare are copied out
  // first. The archive lies in the tree's scratch folder, beside the items.
  static void SetUpTestSuite() {
    tree_ = new SharedTree;
    auto bundle = ZipBundle::make(tree_->items);
    ASSERT_TRUE(bundle) << bundle.error();
    entry_count_ = bundle->entry_count();
    left_out_ = bundle->left_out();
    archive_ = tree_->scratch / "bundle.zip";
    auto written = write_archive(*bundle, archive_);
    ASSERT_TRUE(written) << written.error();
  }
  static void TearDownTestSuite() { delete tree_; }

  static SharedTree* tree_;
  static fs::path archive_;
  static std::size_t entry_count_;
  static std::size_t left_out_;
};
std::size_t ArchiveReaders::left_out_ = 0;
SharedTree* ArchiveReaders::tree_ = nullptr;
fs::path ArchiveReaders::archive_;
std::size_t ArchiveReaders::entry_count_ = 0;

std::vector<ZipReader> readers() {
  // Function-local statics: the first call writes the script, and later calls reuse it. The folder
  // has to last until the program ends, because the command lines returned here name the script by
  // its path and are run much later. `script_folder` is declared first since the initializer of
  // `script` uses it.
  static ScratchFolder script_folder;
  static fs::path script = [] {
    write_file_bytes(script_folder / "zip_reader.py", kPythonZipReader);
    return script_folder / "zip_reader.py";
  }();
  return zip_readers(script);
}

// listed_names strips the '/' after a folder, so one expected list serves the readers that print
// it and the one that does not.
TEST_P(ArchiveReaders, ListEveryEntryInTheBundlesOrder) {
  EXPECT_EQ(listed_names(GetParam(), archive_), tree_->expected_order);
  EXPECT_EQ(entry_count_, tree_->expected_order.size());
  // "link to file" is not among the four, because its target lies inside the shared folder and
  // goes in as a file.
  EXPECT_EQ(left_out_, 4u) << "the pipe and three links";
}

// The verdict is the reader's exit status; what it printed is shown just when that is not 0.
TEST_P(ArchiveReaders, FindNoBadEntryWhenTestingEveryCrc) {
  ToolRun run = run_reader(fill(GetParam().test, archive_));
  EXPECT_TRUE(run.ok) << run.out;
}

TEST_P(ArchiveReaders, ExtractIdenticalBytesNamesFoldersAndTimes) {
  ScratchFolder out;
  ToolRun run = run_reader(fill(GetParam().extract, archive_, out.path()));
  ASSERT_TRUE(run.ok) << run.out;
  // Comparing whole maps catches an entry too many as well as one missing or altered.
  EXPECT_EQ(tree_of(out.path()), tree_->expected_tree);
  // Python's extractall leaves the time of extraction on the files, so there is nothing to compare
  // for that reader.
  if (!GetParam().restores_times) return;
  // Folders are compared too, which holds for a reader that sets a folder's time after writing
  // what is in it.
  for (const auto& [name, contents] : tree_->expected_tree)
    EXPECT_EQ(time_of(out / name), contents == "<folder>" ? kFolderTime : kFileTime) << name;
}

// gtest accepts only letters, digits and underscores in these names, which is why ZipReader has
// names such as "InfoZipUnzip" with no dash or space.
INSTANTIATE_TEST_SUITE_P(Readers, ArchiveReaders, ::testing::ValuesIn(readers()),
                         [](const auto& info) { return info.param.name; });

// The MS-DOS time in local time, as zipfile reports it from the headers (no reader above shows it
// beside the extended timestamp, which the extractors prefer).
TEST(ZipBundleHeaders, CarryLocalDosTimesUtf8NamesAndNoZip64WhereNothingNeedsIt) {
  SharedTree tree;
  auto bundle = ZipBundle::make(tree.items);
  ASSERT_TRUE(bundle) << bundle.error();
  auto archive = tree.scratch / "bundle.zip";
  ASSERT_TRUE(write_archive(*bundle, archive));
  write_file_bytes(tree.scratch / "zip_reader.py", kPythonZipReader);
  ToolRun run = run_reader("python3 " + shell_word(tree.scratch / "zip_reader.py") + " details " +
                           shell_word(archive));
  ASSERT_TRUE(run.ok) << run.out;

  // DOS time fields carry no zone, and Python prints them as they stand, so the expected text has
  // to be made in the zone this process runs in. Clearing the lowest bit rounds the seconds down
  // to an even number, as the format stores them.
  auto local_dos = [](std::int64_t seconds) {
    std::time_t time = seconds;
    std::tm local{};
    ::localtime_r(&time, &local);
    local.tm_sec &= ~1;  // two-second steps
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  std::istringstream lines(run.out);
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    // Stops at a line too many before the list is indexed with it; the check after the loop
    // catches too few.
    ASSERT_LT(index, tree.expected_order.size());
    const std::string& name = tree.expected_order[index];
    bool folder = tree.expected_tree[name] == "<folder>";
    // In a UTC zone a.txt, which holds six bytes, gives "照片 集/a.txt|6|2021-06-15 12:34:56|20", and
    // its folder "照片 集/|0|2017-07-14 02:40:00|20". The last field is the version needed to
    // extract, 2.0; an entry using Zip64 would ask for 4.5, or 45.
    std::string expected = name + (folder ? "/" : "") + "|" +
                           std::to_string(folder ? 0 : tree.expected_tree[name].size()) + "|" +
                           local_dos(folder ? kFolderTime : kFileTime) + "|20";
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(index, tree.expected_order.size());

  std::string bytes = read_file_bytes(archive);
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos) << "a Zip64 end record";
  // The end record takes 22 bytes when its comment is empty, so its signature must start exactly
  // that far from the end of the archive.
  EXPECT_EQ(bytes.rfind("PK\x05\x06"), bytes.size() - 22) << "the end record, without comment";
  // With no descriptor after the data, the CRC-32 and sizes have to stand in the local header, and
  // so be known before the first byte of a file is sent.
  EXPECT_EQ(bytes.find("PK\x07\x08"), std::string::npos) << "a data descriptor";
}

// Numbers go to equal names in the order of the items, and before the last extension: the second
// "a.tar.gz" becomes "a.tar (2).gz", not "a (2).tar.gz". The trailing slash on "two/photos/" does
// not alter its name, so the later photos folder is the one that gets a number.
TEST(ZipBundleItems, StandAtTheTopUnderTheirOwnNamesWithLaterEqualNamesNumbered) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "one/photos");
  fs::create_directories(scratch / "two/photos");
  fs::create_directories(scratch / "three");
  for (auto folder : {"one", "two", "three"}) write_file_bytes(scratch / folder / "a.tar.gz", "x");
  write_file_bytes(scratch / "one/photos/p.jpg", "p");
  write_file_bytes(scratch / "two/photos/q.jpg", "q");
  auto bundle =
      ZipBundle::make({scratch / "one/a.tar.gz", scratch / "two/photos/", scratch / "two/a.tar.gz",
                       scratch / "one/photos", scratch / "three/a.tar.gz"});
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->item_names(), (std::vector<std::string>{"a.tar.gz", "photos", "a.tar (2).gz",
                                                            "photos (2)", "a.tar (3).gz"}));
  // Three archives, two folders and the one picture in each folder.
  EXPECT_EQ(bundle->entry_count(), 7u);
}

// The three links lead to the parent, to the folder itself and, by an absolute path, to the top.
// Following one of them would list file.txt again at ever deeper paths; as links to folders they
// are left out instead.
TEST(ZipBundleItems, LinkLoopsInsideFoldersAreNotFollowed) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "loop/inner");
  write_file_bytes(scratch / "loop/inner/file.txt", "once");
  fs::create_symlink("..", scratch / "loop/inner/up");
  fs::create_symlink(".", scratch / "loop/inner/here");
  fs::create_symlink(scratch / "loop", scratch / "loop/inner/top");
  auto bundle = ZipBundle::make({scratch / "loop"});
  ASSERT_TRUE(bundle) << bundle.error();
  auto archive = scratch / "loop.zip";
  ASSERT_TRUE(write_archive(*bundle, archive));
  for (const ZipReader& reader : readers())
    EXPECT_EQ(listed_names(reader, archive),
              (std::vector<std::string>{"loop", "loop/inner", "loop/inner/file.txt"}))
        << reader.name;
}

// Reading from offset 0 again (a redirect), in pieces of any size, or from the middle gives the
// same bytes, as does a second bundle of the same items.
TEST(ZipBundleReads, GiveTheSameBytesAgainFromAnyOffsetInPiecesOfAnySize) {
  SharedTree tree;
  auto bundle = ZipBundle::make(tree.items);
  ASSERT_TRUE(bundle) << bundle.error();
  auto first = read_whole(*bundle, 64 * 1024);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), bundle->size());
  EXPECT_TRUE(bundle->check_unchanged());
  // Pieces of 1 and 7 bytes cut through headers and records at all sorts of places, while 1 MiB is
  // more than the whole bundle, whose files hold a little over 300 KiB.
  for (std::size_t chunk : {1, 7, 4096, 1 << 20}) {
    auto again = read_whole(*bundle, chunk);
    ASSERT_TRUE(again) << again.error();
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both strings, several
    // hundred KiB each.
    EXPECT_TRUE(*again == *first) << "in pieces of " << chunk;
  }
  std::vector<char> piece(1000);
  // Offset 3 falls inside the first header's four-byte signature, and the last offset leaves just
  // 10 bytes for a buffer of 1000. As substr shortens its result in the same way, the comparison
  // also requires read_at to fill the buffer wherever enough bytes remain.
  for (std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{3}, bundle->size() / 2, bundle->size() - 10}) {
    auto got = bundle->read_at(offset, piece.data(), piece.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(piece.data(), *got), first->substr(offset, 1000)) << "at " << offset;
  }
  // A read at the very end succeeds with zero bytes. read_whole and write_archive rely on this to
  // stop.
  auto past_end = bundle->read_at(bundle->size(), piece.data(), piece.size());
  ASSERT_TRUE(past_end);
  EXPECT_EQ(*past_end, 0u);

  // Equal bytes from a second make() mean that nothing in the archive depends on when it was made
  // or on chance, so long as the files stay as they were.
  auto remade = ZipBundle::make(tree.items);
  ASSERT_TRUE(remade) << remade.error();
  auto remade_bytes = read_whole(*remade, 1 << 16);
  ASSERT_TRUE(remade_bytes);
  EXPECT_TRUE(*remade_bytes == *first);
}

// What cannot go in fails make(), naming the first such path and how many more there are.
struct RefusedCase {
  // Becomes part of the test's name, so it is limited to letters, digits and underscores.
  std::string name;
  bool needs_permissions;  // a case that root reads anyway
  // Makes the items in `scratch` and returns them with the error expected.
  std::function<std::pair<std::vector<fs::path>, std::string>(const fs::path& scratch)> setup;
};

// 200 readable files in `folder`, so that what cannot be read is among many.
void many_files(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < 200; ++i) write_file_bytes(folder / ("f" + std::to_string(i)), "bytes");
}

// Each setup builds its files and its expected message together, because the message holds paths
// in a scratch folder that exists just for that run.
const std::vector<RefusedCase> kRefused = {
    {"MissingPathsAmongMany", false,
     [](const fs::path& s) {
       many_files(s / "many");
       // "First" means first in the order of the items: gone.txt is named although "also gone"
       // sorts before it, and the latter is the "1 more".
       return std::pair{std::vector{s / "many", s / "gone.txt", s / "also gone"},
                        "cannot read file: " + (s / "gone.txt").string() +
                            ": No such file or directory (os error 2) (and 1 more that cannot be "
                            "read)"};
     }},
    {"PipeGivenAsAnItem", false,
     [](const fs::path& s) {
       ::mkfifo((s / "pipe").c_str(), 0600);
       // A pipe the user picked is an error, whereas a pipe found inside a chosen folder is left
       // out and counted.
       write_file_bytes(s / "file", "x");
       return std::pair{std::vector{s / "file", s / "pipe"},
                        "cannot read file: " + (s / "pipe").string() + ": not a regular file"};
     }},
    {"UnreadableFileAmongMany", true,
     [](const fs::path& s) {
       many_files(s / "many");
       // One file alone is unreadable, so the message ends without a count of others.
       fs::permissions(s / "many/f42", fs::perms::none);
       return std::pair{std::vector{s / "many"}, "cannot read file: " + (s / "many/f42").string() +
                                                     ": Permission denied (os error 13)"};
     }},
    {"UnreadableFolder", true,
     [](const fs::path& s) {
       many_files(s / "many");
       fs::create_directories(s / "many/a locked");
       // Without read permission the folder cannot be listed. "a locked" sorts before "f1", so the
       // folder is the path named and the unreadable file is the "1 more".
       fs::permissions(s / "many/a locked", fs::perms::owner_write);
       fs::permissions(s / "many/f1", fs::perms::none);
       return std::pair{std::vector{s / "many"},
                        "cannot read folder: " + (s / "many/a locked").string() +
                            ": Permission denied (os error 13) (and 1 more that cannot be read)"};
     }},
    {"FolderThatCanBeListedButNotEnteredAmongMany", true,
     [](const fs::path& s) {
       many_files(s / "many");
       fs::create_directories(s / "many/listed only");
       write_file_bytes(s / "many/listed only/hidden.txt", "never seen");
       // Mode 0644 lets the owner list the names but, lacking the execute bit, not reach the files
       // behind them. The error names the folder, not hidden.txt. The file has to be written
       // before the mode is set.
       fs::permissions(s / "many/listed only", fs::perms(0644));
       return std::pair{std::vector{s / "many"},
                        "cannot read folder: " + (s / "many/listed only").string() +
                            ": Permission denied (os error 13)"};
     }},
    {"FolderThatCanBeListedButNotEnteredAlone", true,
     [](const fs::path& s) {
       // The same folder as the item itself, with nothing readable beside it: the answer must be
       // the permission error, not that the folder is empty.
       fs::create_directories(s / "listed only");
       write_file_bytes(s / "listed only/hidden.txt", "never seen");
       fs::permissions(s / "listed only", fs::perms(0644));
       return std::pair{std::vector{s / "listed only"},
                        "cannot read folder: " + (s / "listed only").string() +
                            ": Permission denied (os error 13)"};
     }},
    {"NoItems", false,
     [](const fs::path&) {
       return std::pair{std::vector<fs::path>{}, std::string("nothing to share")};
     }},
    {"OneEmptyFolder", false,
     [](const fs::path& s) {
       fs::create_directories(s / "empty");
       return std::pair{std::vector{s / "empty"},
                        std::string("nothing to share: the folder is empty")};
     }},
    {"FolderHoldingOnlyWhatIsLeftOut", false,
     [](const fs::path& s) {
       fs::create_directories(s / "odd");
       ::mkfifo((s / "odd/pipe").c_str(), 0600);
       // Leads back to the scratch folder, which contains "odd" itself. With it and the pipe both
       // left out, the folder counts as empty.
       fs::create_symlink(s, s / "odd/folder link");
       return std::pair{std::vector{s / "odd"},
                        std::string("nothing to share: the folder is empty")};
     }},
    {"SeveralEmptyFolders", false,
     [](const fs::path& s) {
       fs::create_directories(s / "a");
       fs::create_directories(s / "b");
       return std::pair{std::vector{s / "a", s / "b"},
                        std::string("nothing to share: the folders are empty")};
     }},
};

// Without this, gtest would describe a failing parameter by dumping the raw bytes of the struct.
void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class ZipBundleRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Every permission under `path` given back to its owner, so that it can be removed.
void open_up(const fs::path& path) {
  std::error_code ignored;
  // Comes before the listing below, since a folder without read and execute permission cannot be
  // walked.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  // symlink_status does not follow links, so the walk stays in the tree; "folder link" in one of
  // the cases leads back to the top and would otherwise make this recurse without end. A folder
  // that cannot be listed yields an empty range.
  if (fs::is_directory(fs::symlink_status(path, ignored)))
    for (const auto& entry : fs::directory_iterator(path, ignored)) open_up(entry.path());
}

// The case's error and, after a line break, what make() said. Cases about permissions run as a
// user they bind, which root is not.
TEST_P(ZipBundleRefuses, WithTheFirstPathAndHowManyMore) {
  // The two texts travel as one string because that is what run_unprivileged hands back. An
  // unexpected success is turned into text too, so that it shows up as a mismatch beside the
  // expected error.
  auto attempt = [&] {
    ScratchFolder scratch;
    auto [items, expected] = GetParam().setup(scratch.path());
    auto bundle = ZipBundle::make(items);
    std::string said =
        bundle ? "made a bundle of " + std::to_string(bundle->entry_count()) + " entries"
               : bundle.error();
    // Must run before the return destroys `scratch`, whose locked folders could not be emptied
    // otherwise, and after make(), which has to meet the permissions as the case set them.
    open_up(scratch.path());
    return expected + "\n" + said;
  };
  std::string outcome = GetParam().needs_permissions ? run_unprivileged(attempt) : attempt();
  // The expected message has no line break, so the first one divides the two texts. If there is
  // none, the outcome did not come from a completed attempt and is shown as it is.
  std::size_t line = outcome.find('\n');
  ASSERT_NE(line, std::string::npos) << outcome;
  EXPECT_EQ(outcome.substr(line + 1), outcome.substr(0, line));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipBundleRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return info.param.name; });

// A file changed after the CRC pass, before or while its bytes are read for sending.
struct ChangeCase {
  std::string name;
  bool while_reading;  // after the first piece of its data has been read, else before any
  std::function<void(const fs::path& file)> change;
};

// 2 MiB against reads of 64 KiB, so after the first piece most of the file is still unread and a
// change can strike ahead of the reader.
constexpr std::size_t kChangedSize = 2 << 20;

// Puts the modification time back after writing, so a change that also keeps the size cannot be
// seen from size and modification time. The inode's change time still moves, since utimensat
// cannot set it. Bytes written at the end make the file longer: "more" at kChangedSize adds four.
void overwrite_keeping_time(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
  int descriptor = ::open(file.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(descriptor);
  set_time(file, kFileTime);
}

// Each row leaves a different trace: other bytes under the same size and time, a different size
// under the same time, or a time one second later with the bytes untouched. The two changes made
// while reading lie beyond the first 64 KiB: seven bytes written 10 before the end, which keep the
// size, and a cut to 1 MiB.
const std::vector<ChangeCase> kChanges = {
    {"SameSizeAndTimeOtherBytes", false,
     [](const fs::path& f) { overwrite_keeping_time(f, 1000, "changed"); }},
    {"Appended", false, [](const fs::path& f) { overwrite_keeping_time(f, kChangedSize, "more"); }},
    {"Shortened", false,
     [](const fs::path& f) {
       fs::resize_file(f, kChangedSize - 1);
       set_time(f, kFileTime);
     }},
    {"Touched", false, [](const fs::path& f) { set_time(f, kFileTime + 1); }},
    {"OtherBytesNearItsEndWhileRead", true,
     [](const fs::path& f) { overwrite_keeping_time(f, kChangedSize - 10, "changed"); }},
    {"ShortenedWhileRead", true,
     [](const fs::path& f) { ::truncate(f.c_str(), kChangedSize / 2); }},
};

void PrintTo(const ChangeCase& change, std::ostream* out) { *out << change.name; }

class ZipBundleChangedFile : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ZipBundleChangedFile, FailsTheReadAndEveryLaterOne) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "share");
  // "before.txt" and "zafter.txt" sort on either side of "changing.bin", so the failure has to
  // come in the middle of the bundle, with intact entries before and after it.
  write_file_bytes(scratch / "share/before.txt", "first");
  write_file_bytes(scratch / "share/changing.bin", some_bytes(kChangedSize, 11));
  write_file_bytes(scratch / "share/zafter.txt", "last");
  // Set before make(), so that the time the changes restore is the one the bundle met.
  set_time(scratch / "share/changing.bin", kFileTime);
  auto bundle = ZipBundle::make({scratch / "share"});
  ASSERT_TRUE(bundle) << bundle.error();

  std::vector<char> buffer(64 * 1024);
  std::uint64_t offset = 0;
  // The offset moves on success alone, so after a failure it still tells how many bytes were
  // delivered.
  auto read_next = [&] {
    auto got = bundle->read_at(offset, buffer.data(), buffer.size());
    if (got) offset += *got;
    return got;
  };
  if (GetParam().while_reading) {
    // Into the changing file's data: the folder, before.txt and the start of changing.bin.
    ASSERT_TRUE(read_next());
  }
  GetParam().change(scratch / "share/changing.bin");
  std::expected<std::size_t, std::string> got;
  // Ends on an error or at the end of the bundle; the assertion after it tells the two apart.
  while ((got = read_next()) && *got > 0) {
  }
  ASSERT_FALSE(got) << "read to the end, " << offset << " of " << bundle->size() << " bytes";
  std::string named = changed_file_text(scratch / "share/changing.bin");
  EXPECT_EQ(got.error(), named);
  EXPECT_LT(offset, bundle->size());
  // Starting over from offset 0 does not revive the bundle: the same error comes back, and
  // check_unchanged gives it too.
  auto again = bundle->read_at(0, buffer.data(), buffer.size());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), named);
  auto checked = bundle->check_unchanged();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), named);
}

INSTANTIATE_TEST_SUITE_P(Changes, ZipBundleChangedFile, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

// An empty file has no data to read, so comparing the bytes sent with their CRC-32 would not
// reveal this change. The file grows from 0 to 13 bytes, and the read has to fail all the same.
TEST(ZipBundleChangedFile, AnEmptyFileThatGainedBytesFailsTheRead) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "empty", "");
  write_file_bytes(scratch / "other", "x");
  auto bundle = ZipBundle::make({scratch / "empty", scratch / "other"});
  ASSERT_TRUE(bundle) << bundle.error();
  write_file_bytes(scratch / "empty", "now something");
  auto read = read_whole(*bundle, 1 << 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "the file changed while it was being uploaded: " + (scratch / "empty").string());
}

}  // namespace

namespace {

// Files whose names are not UTF-8 (GBK, as an archive made on Windows unpacks), names holding
// what the format forbids, and names that differ only in case: every file arrives under a name of
// its own, in every folder, and every reader extracts every file.
struct OddNamesTree {
  ScratchFolder scratch;
  fs::path top = scratch / "gbk";
  std::map<std::string, std::string> expected_tree;

  // `bytes_name` is the name on disk and `name` the one expected in the archive. The contents
  // mention the expected name and the folder, so two files that swapped names would be noticed. In
  // "sub", a_b.txt gets the key "gbk/sub/a_b.txt"; at the top it is "gbk/a_b.txt", without a
  // doubled slash.
  void add(const std::string& folder, const std::string& bytes_name, const std::string& name) {
    std::string contents = "contents of " + name + " in " + folder;
    write_file_bytes(top / folder / bytes_name, contents);
    expected_tree["gbk/" + folder + (folder.empty() ? "" : "/") + name] = contents;
  }

  OddNamesTree() {
    fs::create_directories(top / "sub");
    expected_tree["gbk"] = "<folder>";
    expected_tree["gbk/sub"] = "<folder>";
    for (std::string folder : {"", "sub"}) {
      // Each byte of a name that is not valid UTF-8 is expected as '%' and two hex digits; its
      // ASCII part, ".txt", stays readable.
      add(folder, "\xB1\xA8\xB8\xE6.txt", "%B1%A8%B8%E6.txt");  // 报告
      add(folder, "\xB1\xB8\xB7\xDD.txt", "%B1%B8%B7%DD.txt");  // 备份
      add(folder, "\xBC\xF2\xC0\xFA.txt", "%BC%F2%C0%FA.txt");  // 简历
      add(folder, "\xB1\xED\xB8\xF1.txt", "%B1%ED%B8%F1.txt");  // 表格
      // Backslashes become '_', as some systems take them for folder separators. The dots may
      // stay, since without a separator they climb nowhere.
      add(folder, "..\\..\\evil.txt", ".._.._evil.txt");
      add(folder, "a\\b.txt", "a_b.txt");
      // Clashes with the name made from "a\b.txt" above. The backslash (0x5C) sorts before '_'
      // (0x5F), so that file comes first and keeps the plain name, and the file really called
      // a_b.txt gets the number.
      add(folder, "a_b.txt", "a_b (2).txt");
      // The escape and delete characters are replaced one for one; the printable "[31m" between
      // them stays.
      add(folder, "\x1B[31mred\x7F.txt", "_[31mred_.txt");
      add(folder, "README.md", "README.md");
      // Equal to README.md where case is ignored, so it is numbered; 'E' sorts before 'e', which
      // makes README.md the first.
      add(folder, "Readme.md", "Readme (2).md");
      // A '%' in a valid name is left as it is, not escaped again.
      add(folder, "100%.txt", "100%.txt");
    }
  }
};

}  // namespace

TEST(ZipBundleNames, EveryFileArrivesUnderANameOfItsOwnInEveryReader) {
  OddNamesTree tree;
  auto bundle = ZipBundle::make({tree.top});
  ASSERT_TRUE(bundle) << bundle.error();
  auto archive = tree.scratch / "names.zip";
  ASSERT_TRUE(write_archive(*bundle, archive));
  std::vector<std::string> expected_names;
  // A map yields its keys in byte order, the order that std::sort gives the listed names below.
  for (const auto& [name, contents] : tree.expected_tree) expected_names.push_back(name);
  for (const ZipReader& reader : readers()) {
    auto listed = listed_names(reader, archive);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected_names) << reader.name;
    // A new folder for each reader, so that files from the previous one cannot hide what this one
    // fails to extract.
    ScratchFolder out;
    ToolRun run = run_reader(fill(reader.extract, archive, out.path()));
    ASSERT_TRUE(run.ok) << reader.name << ": " << run.out;
    EXPECT_EQ(tree_of(out.path()), tree.expected_tree) << reader.name;
  }
}

// What the user chose is taken as what it leads to: a link to a folder is that folder, and "x/.",
// "x/sub/.." and "x/" name x. No entry climbs out of the archive or starts with "./".
TEST(ZipBundleItems, AreTakenAsWhatTheyLeadTo) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "x/sub");
  write_file_bytes(scratch / "x/sub/file.txt", "inside");
  fs::create_symlink(scratch / "x", scratch / "to x");
  // The link keeps its own name, "to x", while the next two both come out as "x", so the second of
  // them is numbered. The slash after file.txt is dropped.
  auto bundle = ZipBundle::make(
      {scratch / "to x", scratch / "x/.", scratch / "x/sub/..", scratch / "x/sub/file.txt/"});
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->item_names(), (std::vector<std::string>{"to x", "x", "x (2)", "file.txt"}));
  // Three times the folder x, its sub and the file in it, and file.txt once on its own: 10
  // entries.
  EXPECT_EQ(bundle->entry_count(), 3u * 3 + 1);
  auto archive = scratch / "items.zip";
  ASSERT_TRUE(write_archive(*bundle, archive));
  for (const ZipReader& reader : readers()) {
    for (const std::string& name : listed_names(reader, archive)) {
      EXPECT_FALSE(name.starts_with("./") || name.starts_with("../") || name.starts_with("/"))
          << reader.name << ": " << name;
      EXPECT_EQ(name.find("/../"), std::string::npos) << reader.name << ": " << name;
    }
  }
}

// Inside a folder, what leads nowhere or outside it is left out and counted; a link to a file
// within it goes in as that file.
TEST(ZipBundleItems, LinksLeadingNowhereOrOutsideAreLeftOutAndCounted) {
  ScratchFolder scratch;
  many_files(scratch / "many");
  write_file_bytes(scratch / "secret.txt", "not for sharing");
  // Of the five links made here four are left out: this one leads outside the folder, "dangling"
  // to nothing, and "loop a" and "loop b" to each other. "f1 again" goes in, which gives the last
  // 1 in the entry count: the folder, its 200 files and this link, 202 in all.
  fs::create_symlink("../secret.txt", scratch / "many/innocent.txt");
  fs::create_symlink(scratch / "nowhere", scratch / "many/dangling");
  fs::create_symlink("loop b", scratch / "many/loop a");
  fs::create_symlink("loop a", scratch / "many/loop b");
  fs::create_symlink("f1", scratch / "many/f1 again");
  auto bundle = ZipBundle::make({scratch / "many"});
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->left_out(), 4u);
  EXPECT_EQ(bundle->entry_count(), 1u + 200 + 1);
  auto archive = scratch / "many.zip";
  ASSERT_TRUE(write_archive(*bundle, archive));
  EXPECT_EQ(read_file_bytes(archive).find("not for sharing"), std::string::npos);
  // plan() has to agree with make() on what is left out, and to hold one part for each entry.
  auto plan = ZipBundle::plan({scratch / "many"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->left_out, 4u);
  EXPECT_EQ(plan->parts.size(), bundle->entry_count());
}

// A tree deeper than the system's path limit cannot be read whole: it is refused, not shared
// without its deepest file.
TEST(ZipBundleItems, ATreeDeeperThanThePathLimitIsRefused) {
  ScratchFolder scratch;
  std::string part(200, 'd');
  int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::mkdirat(folder, "deep", 0700), 0);
  // The tree is built from one folder descriptor to the next because a full path to its lower
  // levels would be refused by the system as too long. Each step closes the upper descriptor once
  // the next is open, so they do not pile up.
  int at = ::openat(folder, "deep", O_RDONLY | O_DIRECTORY);
  ::close(folder);
  for (int level = 0; level < 25; ++level) {  // 25 × 201 bytes: past PATH_MAX's 4096
    ASSERT_EQ(::mkdirat(at, part.c_str(), 0700), 0);
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  int file = ::openat(at, "deepest.txt", O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ::close(at);
  auto bundle = ZipBundle::make({scratch / "deep"});
  ASSERT_FALSE(bundle) << "made a bundle of " << bundle->entry_count() << " entries";
  // Just the beginning is compared: the level at which the path grows too long depends on the
  // length of the scratch folder's own path.
  EXPECT_TRUE(bundle.error().starts_with("cannot read folder: " + (scratch / "deep").string()))
      << bundle.error();
  EXPECT_NE(bundle.error().find("File name too long (os error 36)"), std::string::npos)
      << bundle.error();
  // Removed with rm, which can descend to any depth, whereas a call given the full path would fail
  // as make() did.
  std::string command = "rm -rf " + shell_word(scratch / "deep");
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The first pass, which reads every file once, is heard and can be stopped.
TEST(ZipBundleFirstPass, ReportsWhatItHasReadAndStopsWhenCancelled) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "big");
  for (auto name : {"one", "two"}) {
    int file = ::open((scratch / "big" / name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(file, 64 << 20), 0);  // holes: read fast, counted whole
    ::close(file);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  // The callback gets the bytes read so far and the total. The first report has to be 0 of 128
  // MiB, so the total is known before reading starts, and the last has to reach it: two files of
  // 64 MiB each.
  auto bundle = ZipBundle::make({scratch / "big"}, [&](std::uint64_t read, std::uint64_t total) {
    heard.emplace_back(read, total);
  });
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{128} << 20));
  EXPECT_EQ(heard.back(), std::make_pair(std::uint64_t{128} << 20, std::uint64_t{128} << 20));

  int asked = 0;
  // The first 20 questions are answered with no and the 21st with yes. make() must therefore ask
  // more than 20 times over 128 MiB, and may ask at most three times more after the yes. The empty
  // progress callback must be accepted as well.
  auto cancelled = ZipBundle::make({scratch / "big"}, {}, [&] { return ++asked > 20; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "upload cancelled");
  EXPECT_LT(asked, 25) << "it read on after the cancel";
}
