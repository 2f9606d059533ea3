// File addresses given on the Windows program's command line, read as the paths they name.
#include "shell/file_address.hpp"

#include <gtest/gtest.h>

// An empty host or localhost leads to a drive path, another host to a \\server\share path. A raw ?
// or # ends the path, while an escaped %23 stays in the name as #. Incomplete escapes, and escapes
// that decode to a NUL or to invalid UTF-8, give no path at all.
TEST(FileAddress, NamesTheWindowsPathOrNothing) {
  struct {
    const char* address;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///C:/a%20b/x.txt", "C:\\a b\\x.txt"},
      {"FILE:///c:/x", "c:\\x"},
      {"file://localhost/C:/Users/%E6%8A%A5%E5%91%8A.pdf", "C:\\Users\\报告.pdf"},
      {"file:///C:/报告 2026/", "C:\\报告 2026\\"},
      {"file:///C|/legacy", "C:\\legacy"},
      {"file:///C:", "C:\\"},
      {"file://server/share/a%23b.txt", "\\\\server\\share\\a#b.txt"},
      {"file:///C:/x.txt?query#part", "C:\\x.txt"},
      // Names no path.
      {"file:///relative/x", std::nullopt},
      {"file:///C:x", std::nullopt},
      {"file:///C:/bad%2", std::nullopt},
      {"file:///C:/bad%zz", std::nullopt},
      {"file:///C:/not%FFutf8", std::nullopt},
      {"file:///C:/nul%00here", std::nullopt},
      {"file://server", std::nullopt},
      {"file:/C:/x", std::nullopt},
      {"https://example.com/C:/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_path_of_file_address(c.address), c.path) << c.address;
}

// The scheme matches in either case, but only at the very start and with its colon: "files.txt"
// and "C:\file:x" are plain paths.
TEST(FileAddress, OnlyTheFileSchemeIsAnAddress) {
  EXPECT_TRUE(is_file_address("file:///C:/x"));
  EXPECT_TRUE(is_file_address("File:x"));
  EXPECT_FALSE(is_file_address("C:\\file:x"));
  EXPECT_FALSE(is_file_address("files.txt"));
}
