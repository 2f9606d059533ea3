// The one rule for paths from outside the page: valid text, absolute, normalised, and never a
// text that names another file.
#include "shell/page_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "text/utf8.hpp"
#ifdef _WIN32
#include "platform/program_arguments.hpp"
#endif

namespace {

std::string current_folder() {
  auto text = std::filesystem::current_path().u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

TEST(PagePath, MakesTextAbsoluteAndNormalAndKeepsAddressesAsWritten) {
  struct Case {
    OutsidePath path;
    std::string expected;
  };
#ifdef _WIN32
  std::string here = current_folder() + "\\";
  for (const auto& c : {
           Case{{"C:\\a\\.\\b\\..\\c\\"}, "C:\\a\\c"},
           Case{{"C:/a/报告.txt"}, "C:\\a\\报告.txt"},
           Case{{"C:\\"}, "C:\\"},
           Case{{"C:\\a\\..\\..\\b"}, "C:\\b"},  // never past the root
           Case{{"C:/x//y/"}, "C:\\x\\y"},
           Case{{"\\\\server\\share\\x\\..\\y"}, "\\\\server\\share\\y"},
           Case{{"rel\\x.txt"}, here + "rel\\x.txt"},
           Case{{"file://otherhost/x", true}, "file://otherhost/x"},
       }) {
#else
  std::string here = current_folder() + "/";
  for (const auto& c : {
           Case{{"/a/./b/../c/"}, "/a/c"},
           Case{{"/a/报告.txt"}, "/a/报告.txt"},
           Case{{"/"}, "/"},
           Case{{"rel/x.txt"}, here + "rel/x.txt"},
           Case{{"file://otherhost/etc/hostname", true}, "file://otherhost/etc/hostname"},
           // Bytes that are no UTF-8 name the file exactly as its address, which the commands take.
           Case{{"/tmp/caf\xE9 #1.txt"}, "file:///tmp/caf%E9%20%231.txt"},
       }) {
#endif
    auto text = page_path(c.path);
    ASSERT_TRUE(text) << c.path.native << ": " << text.error();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(PagePath, RefusesWhatWouldNameAnotherFileWithAClearText) {
  std::string lone_surrogate = utf8_keeping_lone_surrogates(u"C:\\a\xD800.txt");
  EXPECT_EQ(lone_surrogate, "C:\\a\xED\xA0\x80.txt");
  struct Case {
    OutsidePath path;
    std::string refusal;
  };
  for (const auto& c : {
           Case{{""}, "an empty path names no file"},
           Case{{std::string("/a\0b", 4)},
                "not valid Unicode, so it cannot be handed on without naming another file: /a"},
           Case{{"file://x/\xFF", true},
                "not valid Unicode, so it cannot be handed on without naming another file: "
                "file://x/\xEF\xBF\xBD"},
#ifdef _WIN32
           Case{{lone_surrogate},
                "not valid Unicode, so it cannot be handed on without naming another file: "
                "C:\\a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
#endif
       }) {
    auto text = page_path(c.path);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().substr(0, c.refusal.size()), c.refusal);
  }
}

TEST(Utf8KeepingLoneSurrogates, IsUtf8ForValidTextAndKeepsEveryUnitOtherwise) {
  EXPECT_EQ(utf8_keeping_lone_surrogates(u"a报\U0001F600"), "a报\U0001F600");
  EXPECT_TRUE(is_valid_utf8(utf8_keeping_lone_surrogates(u"a报\U0001F600")));
  for (const std::u16string& units :
       {std::u16string(u"\xD800"), std::u16string(u"\xDC00x"), std::u16string(u"x\xDBFF")})
    EXPECT_FALSE(is_valid_utf8(utf8_keeping_lone_surrogates(units)));
  EXPECT_NE(utf8_keeping_lone_surrogates(u"\xD800"), utf8_keeping_lone_surrogates(u"\xD801"));
}

#ifdef _WIN32
// A command-line argument that is not valid UTF-16 is kept as it is, and the path rule refuses it.
TEST(ProgramArguments, KeepAnArgumentThatIsNotValidUtf16ForThePathRuleToRefuse) {
  auto arguments = program_arguments_of_command_line(
      L"zorv-desktop.exe \"C:\\a b\\报告.txt\" C:\\x\xD800.txt --");
  ASSERT_EQ(arguments.size(), 3u);
  EXPECT_EQ(arguments[0], "C:\\a b\\报告.txt");
  EXPECT_EQ(arguments[1], "C:\\x\xED\xA0\x80.txt");
  EXPECT_EQ(arguments[2], "--");
  EXPECT_TRUE(page_path({arguments[0]}));
  EXPECT_FALSE(page_path({arguments[1]}));
}
#endif

}  // namespace
