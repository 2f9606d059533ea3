/*
 * Checks how a path is reduced to the name an upload carries, and how broken UTF-8 in such a name
 * is repaired. The path cases feed one parameterised test, instantiated with a Windows table and a
 * Posix table; the style is an argument, so both run on any host. The repair has its own table,
 * and its effect shows again in the last Posix rows.
 */
#include "service/upload_file_name.hpp"

#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace {

struct NameCase {
  PathStyle style;
  std::string path;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase; without it a failing case would print as raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << (c.style == PathStyle::Windows ? "windows " : "posix ") << '"' << c.path << '"';
}

class UploadFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UploadFileName, IsTheLastNamedComponentOrFile) {
  EXPECT_EQ(upload_file_name(GetParam().path, GetParam().style), GetParam().expected);
}

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

INSTANTIATE_TEST_SUITE_P(
    WindowsRules, UploadFileName,
    ::testing::Values(
        NameCase{W, R"(C:\data\report.pdf)", "report.pdf"},
        NameCase{W, "C:/data/report.pdf", "report.pdf"},
        NameCase{W, R"(C:\data/mixed\a.txt)", "a.txt"}, NameCase{W, R"(C:\data\dir\)", "dir"},
        NameCase{W, R"(C:\data\\dir\\\)", "dir"}, NameCase{W, R"(C:\data\.\)", "data"},
        NameCase{W, "C:report.pdf", "report.pdf"}, NameCase{W, "report.pdf", "report.pdf"},
        NameCase{W, R"(\\server\share\folder\x.bin)", "x.bin"},
        NameCase{W, "//server/share/x.bin", "x.bin"},
        NameCase{W, R"(\\?\C:\long\path.txt)", "path.txt"},
        NameCase{W, R"(\\?\UNC\server\share\y.txt)", "y.txt"}, NameCase{W, R"(\\.\COM1)", "file"},
        NameCase{W, R"(\\server\share)", "file"}, NameCase{W, R"(\\server\share\)", "file"},
        NameCase{W, "C:", "file"}, NameCase{W, R"(C:\)", "file"}, NameCase{W, R"(\)", "file"},
        NameCase{W, "", "file"}, NameCase{W, ".", "file"}, NameCase{W, R"(C:\data\..)", "file"},
        NameCase{W, R"(C:\data\..\)", "file"}, NameCase{W, R"(C:\a..b\x..)", "x.."},
        NameCase{W, R"(C:\文档\报告 1.pdf)", "报告 1.pdf"}));

// Here a backslash and "C:" are ordinary name characters.
INSTANTIATE_TEST_SUITE_P(
    PosixRules, UploadFileName,
    ::testing::Values(NameCase{P, "/home/u/report.pdf", "report.pdf"},
                      NameCase{P, "/home/u/dir/", "dir"}, NameCase{P, "relative//x.txt", "x.txt"},
                      NameCase{P, R"(/home/u/back\slash.txt)", R"(back\slash.txt)"},
                      NameCase{P, "C:report.pdf", "C:report.pdf"}, NameCase{P, "/", "file"},
                      NameCase{P, "", "file"}, NameCase{P, "/home/..", "file"},
                      NameCase{P, "/home/u/.", "u"},
                      NameCase{P, "/tmp/bad\xff\xfename", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
                      NameCase{P, "/tmp/cut\xe4\xbd", "cut\xEF\xBF\xBD"}));

// A cut but so far valid prefix such as E4 BD becomes one U+FFFD; in ED A0 80 the A0 may not
// follow ED, so each byte is replaced alone, giving three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xe4\xbdz", "\xEF\xBF\xBDz"},            // truncated three-byte sequence: one replacement
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead bytes are never valid
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    // Text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
