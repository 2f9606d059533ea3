// Line reading over a real pipe, and the pure rules for the URL, its trimming and its code.
#include "tunnel/companion_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tunnel/companion_watch.hpp"

namespace {

using namespace std::chrono_literals;

// A pipe whose write end the test fills before reading; small enough to fit the pipe buffer.
struct TestPipe {
  // Both ends start at -1, which stands for no open descriptor; close_writer relies on that mark.
  int read_end = -1;
  int write_end = -1;
  TestPipe() {
    int ends[2];
    // A fatal ASSERT cannot be used in a constructor, so a failed pipe2 is recorded and
    // construction carries on.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
    ::fcntl(write_end, F_SETPIPE_SZ, 1 << 20);  // room for lines longer than the kept maximum
  }
  // The writer goes through close_writer because a test may have closed it already, and its number
  // must not be closed twice.
  ~TestPipe() {
    close_writer();
    ::close(read_end);
  }
  // Writing happens on the same thread that reads later, so the bytes must fit the pipe's capacity
  // or this call would block for good. The ASSERT leaves only this helper; the calling test goes
  // on.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closing the writer is what lets the reader see the end of the output. Setting -1 makes a
  // second call, such as the destructor's, do nothing.
  void close_writer() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// The lines read before the loop stopped, and the status that stopped it.
struct ReadOutcome {
  std::vector<std::string> lines;
  LineStatus last;
};

// With close_writer false the write end stays open until the pipe is destroyed on return, so the
// reader meets silence instead of an end of output.
ReadOutcome read_all(const std::string& bytes, bool close_writer = true) {
  TestPipe pipe;
  pipe.write(bytes);
  if (close_writer) pipe.close_writer();
  PipeLineReader reader;
  reader.fd = pipe.read_end;
  ReadOutcome outcome;
  std::string line;
  // One deadline covers the whole loop, not each line.
  auto deadline = std::chrono::steady_clock::now() + 300ms;
  // Any status but line stops the loop, too_long included, so this helper suits only input whose
  // lines stay within kMaxLineBytes. The 20000-byte case below depends on that limit being at
  // least as large.
  while ((outcome.last = read_line(reader, line, deadline)) == LineStatus::line) {
    outcome.lines.push_back(line);
  }
  return outcome;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturnBeforeLineFeed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // With 8191 letters first, the CR is byte 8192 and its LF opens the next read; in the UTF-8 case
  // 0xC3 ends one read and 0xA9 begins the next.
  const std::string long_run(8191,
                             'a');  // puts the next byte at the end of the first 8192-byte read
  const std::vector<Case> cases = {
      {"LF", "one\ntwo\n", {"one", "two"}},
      {"CRLF", "one\r\ntwo\r\n", {"one", "two"}},
      {"only one CR dropped", "one\r\r\n", {"one\r"}},
      {"CR inside a line kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"last line without LF", "one\ntail", {"one", "tail"}},
      {"last line without LF keeps its CR", "tail\r", {"tail\r"}},
      {"CR and LF in different reads", long_run + "\r\nnext\n", {long_run, "next"}},
      {"character split across reads", long_run + "\xC3\xA9\n", {long_run + "\xC3\xA9"}},
      {"line longer than the buffer", std::string(20000, 'x') + "\n", {std::string(20000, 'x')}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome outcome = read_all(c.bytes);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.last, LineStatus::ended);
  }
}

// A bad line ends the reading with failed and is not handed out, and lines after it are not
// reached.
TEST(LineReader, LineThatIsNotUtf8FailsTheRead) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stray byte", "ok\nbad \xFF byte\nnever\n"},
      {"lone continuation byte", "\x80\n"},
      {"overlong slash", "\xC0\xAF\n"},
      {"surrogate", "\xED\xA0\x80\n"},
      {"above U+10FFFF", "\xF4\x90\x80\x80\n"},
      {"character cut by the end of output", "\xE4\xB8"},
      {"character cut by the line feed", "\xE4\xB8\n\xAD\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ReadOutcome outcome = read_all(bytes);
    EXPECT_EQ(outcome.last, LineStatus::failed);
    // Only the stray byte case has a good line, "ok", in front; the others fail on their first
    // line. In the last case the byte after the LF would complete the character, but each line is
    // judged by itself.
    EXPECT_LE(outcome.lines.size(), 1u);  // only the good line before a bad one is read
  }
  // The counterpart that must pass: characters of three and four bytes, and the control character
  // 0x7F, which is valid UTF-8.
  EXPECT_EQ(read_all("\xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\n").lines,
            std::vector<std::string>{"\xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F"});
}

// An overlong line is reported as too_long with its first kMaxLineBytes bytes, the rest up to the
// LF is discarded, and the following line comes out whole.
TEST(LineReader, LineLongerThanTheKeptMaximumKeepsItsBeginningAndReadingGoesOn) {
  const std::string kept(kMaxLineBytes, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string kept;  // of the long line
    LineStatus last;
  };
  // In the cut character case, kMaxLineBytes - 1 letters leave room for just 0xE4, the first of
  // three bytes. The kept text then ends in half a character, and that must not count as invalid.
  const std::vector<Case> cases = {
      {"one byte too many", kept + "x\nnext\n", kept, LineStatus::ended},
      {"much longer, with CRLF", kept + std::string(100000, 'y') + "\r\nnext\n", kept,
       LineStatus::ended},
      {"a character cut by the maximum is no fault",
       std::string(kMaxLineBytes - 1, 'x') + "\xE4\xB8\xAD" + "tail\nnext\n",
       std::string(kMaxLineBytes - 1, 'x') + "\xE4", LineStatus::ended},
      {"invalid UTF-8 in the kept part still fails", "\xFF" + kept + "\nnext\n", "",
       LineStatus::failed},
      {"the last line of the output", "next\n" + kept + "zzz", kept, LineStatus::ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe pipe;
    pipe.write(c.bytes);
    pipe.close_writer();
    PipeLineReader reader;
    reader.fd = pipe.read_end;
    auto deadline = std::chrono::steady_clock::now() + 300ms;
    std::vector<std::pair<LineStatus, std::string>> read;
    std::string line;
    LineStatus status;
    // Unlike read_all, this loop goes on after too_long, since the line after the long one is part
    // of what is tested.
    while ((status = read_line(reader, line, deadline)) == LineStatus::line ||
           status == LineStatus::too_long)
      read.emplace_back(status, line);
    EXPECT_EQ(status, c.last);
    // A failed read delivers no lines to compare, so the status is the whole check.
    if (c.last == LineStatus::failed) continue;
    ASSERT_EQ(read.size(), 2u);
    // The last case has the short line first, so the two are told apart by text, not by position.
    auto long_line = read[0].second == "next" ? read[1] : read[0];
    auto next = read[0].second == "next" ? read[0] : read[1];
    EXPECT_EQ(long_line.first, LineStatus::too_long);
    // EXPECT_TRUE with a size keeps a failure from printing two strings of kMaxLineBytes each.
    EXPECT_TRUE(long_line.second == c.kept) << "kept " << long_line.second.size() << " bytes";
    EXPECT_EQ(next, std::make_pair(LineStatus::line, std::string("next")));
  }
}

// The first line has the right prefix but a truncated URL, so it must be passed over and the
// search must go on to the second.
TEST(UrlLine, LineTooLongToKeepIsNoUrlLine) {
  TestPipe pipe;
  pipe.write("tunnel: http://" + std::string(kMaxLineBytes, 'a') + ".x\ntunnel: http://ok.x\n");
  pipe.close_writer();
  auto line = read_url_line(pipe.read_end, std::chrono::steady_clock::now() + 300ms);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "tunnel: http://ok.x");
}

// Unfinished text is not handed out as a line while the writer could still add to it; only the end
// of output turns it into one, as the "tail" cases above show.
TEST(LineReader, WriterThatStaysOpenWithoutFinishingALineHitsTheDeadline) {
  for (std::string bytes : {"", "partial line"}) {
    SCOPED_TRACE(bytes);
    ReadOutcome outcome = read_all(bytes, /*close_writer=*/false);
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(outcome.last, LineStatus::timed_out);
  }
}

TEST(UrlLine, UrlIsTheRestOfTheLineTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"tunnel: http://ab12.example.com", "http://ab12.example.com"},
      {"tunnel:http://ab12.example.com", "http://ab12.example.com"},
      {"tunnel:\t http://a.b \r", "http://a.b"},
      // U+3000, U+00A0, U+2009, U+202F, U+0085 around; U+200B is no white space and stays.
      {"tunnel:\xE3\x80\x80\xC2\xA0http://a.b\xE2\x80\x89\xE2\x80\xAF\xC2\x85", "http://a.b"},
      {"tunnel: \xE2\x80\x8Bhttp://a.b", "\xE2\x80\x8Bhttp://a.b"},
      // Multibyte text at both ends is not cut into.
      {"tunnel: \xE4\xB8\xAD://\xE6\x96\x87.x/\xE8\xB7\xAF",
       "\xE4\xB8\xAD://\xE6\x96\x87.x/\xE8\xB7\xAF"},
      {"tunnel: a b ", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto url = public_url_from_line(c.line);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->url, c.url);
  }
}

TEST(UrlLine, EmptyUrlIsRefusedWithTheWholeLine) {
  // The third line mixes a tab, U+3000 and spaces, and the error must repeat it untrimmed.
  for (std::string line : {"tunnel:", "tunnel:   ", "tunnel: \t\xE3\x80\x80 "}) {
    auto url = public_url_from_line(line);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "unexpected tunnel output: " + line);
  }
}

// The piece runs from the first "://" to the next one or the end, and the code is that piece up to
// its first dot. Without a dot nothing is cut, so localhost:9000 keeps its port.
TEST(TunnelCode, IsTheFirstLabelAfterTheFirstSchemeSeparator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://ab12.example.com", "ab12"},
      {"https://ab12.example.com:443/path.html", "ab12"},
      {"http://localhost:9000", "localhost:9000"},  // no dot: the whole piece
      {"http://", ""},                              // nothing after "://"
      {"example.com:8080", ""},                     // no "://"
      {"http://a://b.c", "a"},                      // the piece ends at the next "://"
      {"http://://x.y", ""},
      {"://ab.cd", "ab"},
      {"http://.x", ""},
      {"http://\xE4\xB8\xAD.example", "\xE4\xB8\xAD"},
  };
  for (const auto& [url, code] : cases) {
    EXPECT_EQ(tunnel_code(url), code) << url;
  }
}

}  // namespace

// The companion's last lines: what each stream wrote, cut into lines, bounded in count and bytes.
TEST(OutputTail, KeepsTheLastWholeLinesOfEachStreamWithinItsBounds) {
  // One call to add: the stream's index and a block of bytes that may hold several lines or part
  // of one.
  struct Piece {
    std::size_t stream;
    std::string bytes;
  };
  // The tail keeps at most 4096 bytes, so this line comes back as its first 4096. With lines of
  // 3000, 2000 and 1 bytes, the oldest is dropped whole and 2001 bytes stay.
  std::string long_line(5000, 'z');
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines cut at LF, one CR before it dropped", {{0, "a\r\nb\r\r\nc"}}, {"a", "b\r", "c"}},
      {"unfinished lines of two streams stay apart",
       {{0, "out "}, {1, "err "}, {0, "done\n"}, {1, "done\n"}},
       {"out done", "err done"}},
      {"the last 20 lines",
       {{0,
         [] {
           std::string text;
           for (int i = 0; i < 25; ++i) text += std::to_string(i) + "\n";
           return text;
         }()}},
       {"5",  "6",  "7",  "8",  "9",  "10", "11", "12", "13", "14",
        "15", "16", "17", "18", "19", "20", "21", "22", "23", "24"}},
      {"at most 4096 bytes",
       {{0, std::string(3000, 'a') + "\n" + std::string(2000, 'b') + "\nc\n"}},
       {std::string(2000, 'b'), "c"}},
      {"a line longer than the tail keeps its beginning",
       {{1, long_line + "\n"}},
       {std::string(4096, 'z')}},
      {"empty lines count", {{0, "\n\nx"}}, {"", "", "x"}},
      {"a flood in one block leaves its last lines",
       {{1, "err\n"},
        {0, "half "},
        {0,
         [] {
           // "half " joins "0", and the lines end as err, half 0, 1 to 29 and tail. The last 20 of
           // them are 11 to 29 and tail.
           std::string text;
           for (int i = 0; i < 30; ++i) text += std::to_string(i) + "\n";
           return text;
         }()},
        {0, "tail"}},
       {"11", "12", "13", "14", "15", "16", "17", "18", "19", "20",
        "21", "22", "23", "24", "25", "26", "27", "28", "29", "tail"}},
      {"a block of exactly the kept number of lines joins what came before",
       {{0, "a\nhalf "},
        {0,
         [] {
           // These 20 lines complete "half " into "half 0", which makes 21 with "a", so only "a"
           // falls out. Dropping all earlier text because the block fills the tail would lose
           // "half ".
           std::string text;
           for (int i = 0; i < 20; ++i) text += std::to_string(i) + "\n";
           return text;
         }()}},
       {"half 0", "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
        "10",     "11", "12", "13", "14", "15", "16", "17", "18", "19"}},
  };
  for (const Case& c : cases) {
    // Two streams, indexed 0 and 1, share one tail and its bounds; their lines stand in the order
    // in which they were completed.
    OutputTail tail(2);
    for (const Piece& piece : c.pieces) tail.add(piece.stream, piece.bytes);
    // Several cases end without an LF and expect that text as the last line, so finish comes
    // before lines is read.
    tail.finish();
    EXPECT_EQ(tail.lines(), c.lines) << c.name;
  }
}
