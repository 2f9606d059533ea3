// The reader of the companion's output, fed through a real pipe: the lines it gives are the
// output split at LF (one CR before it dropped), it stops at the first line that is not UTF-8,
// and the URL line and public URL taken from them follow their rules.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "tunnel/companion_output.hpp"

namespace {

// A pipe holding `bytes`, its writing end closed: the descriptor to read.
int pipe_holding(std::string_view bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  // The whole output is written before anything reads it, so it must fit in the pipe's buffer: a
  // longer one would block here for ever. The size limit in LLVMFuzzerTestOneInput keeps to that,
  // and a short write aborts.
  if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(ends[1]);
  // The caller owns this descriptor and closes it. With the writing end already closed, a reader
  // sees end of file after the last byte instead of waiting for more.
  return ends[0];
}

struct ExpectedLine {
  std::string text;
  bool valid;
};

// The CR is dropped only when an LF follows it: "a\r\nb\r" gives "a" and "b\r". A final LF opens
// no further line, so "a\n" gives one line, while "\n" alone gives one empty line.
std::vector<ExpectedLine> expected_lines(std::string_view output) {
  std::vector<ExpectedLine> lines;
  while (!output.empty()) {
    std::size_t newline = output.find('\n');
    std::string text(output.substr(0, newline));
    if (newline == std::string_view::npos) {
      output = {};
    } else {
      output.remove_prefix(newline + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    lines.push_back({text, reference_is_utf8(text)});
  }
  return lines;
}

// The list is Unicode's White_Space set, so trimming that handles only ASCII blanks would fail the
// checks in check_public_url.
bool is_white_space(char32_t c) {
  constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                  0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t space : kSpaces)
    if (c == space) return true;
  return false;
}

void check_public_url(const std::string& line) {
  auto url = public_url_from_line(line);
  if (!url) {
    FUZZ_CHECK(url.error() == "unexpected tunnel output: " + line, "the refusal names the line");
    return;
  }
  std::string_view text = url->url;
  // The search starts at offset 7, just past "tunnel:", so the prefix itself cannot count as part
  // of the URL.
  FUZZ_CHECK(!text.empty() && line.find(text, std::string("tunnel:").size()) != std::string::npos,
             "the URL is a piece of the line after the prefix");
  auto first = reference_decode(text);
  FUZZ_CHECK(first && !is_white_space(first->first), "no white space before the URL");
  // Steps back over continuation bytes to the lead byte of the last code point. For a URL ending
  // in U+3000 (E3 80 80) it moves two bytes back, so the whole character is decoded.
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  auto final = reference_decode(text.substr(last));
  FUZZ_CHECK(final && !is_white_space(final->first), "no white space after the URL");
  FUZZ_CHECK(url->code == tunnel_code(text), "the code is the URL's");
  FUZZ_CHECK(url->code.find('.') == std::string::npos, "a code has no dot");
  std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos)
    FUZZ_CHECK(url->code.empty(), "no code without a scheme");
  else
    FUZZ_CHECK(text.substr(scheme + 3).starts_with(url->code), "the code follows the scheme");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return -1;  // stays within one pipe buffer
  std::string_view output(reinterpret_cast<const char*>(data), size);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<ExpectedLine> expected = expected_lines(output);

  PipeLineReader reader;
  reader.fd = pipe_holding(output);
  std::string line;
  std::size_t index = 0;
  for (;; ++index) {
    LineStatus status = read_line(reader, line, deadline);
    // The end is tested first, so expected[index] below stays in range. Empty input expects
    // `ended` at once.
    if (index == expected.size()) {
      FUZZ_CHECK(status == LineStatus::ended, "the output ends after its last line");
      break;
    }
    if (!expected[index].valid) {
      FUZZ_CHECK(status == LineStatus::failed, "a line that is not UTF-8 fails the read");
      break;
    }
    FUZZ_CHECK(status == LineStatus::line && line == expected[index].text, "the line as written");
  }
  ::close(reader.fd);

  // The first pipe has been drained by the line reader, so read_url_line gets a fresh one with the
  // same bytes.
  int fd = pipe_holding(output);
  auto url_line = read_url_line(fd, deadline);
  ::close(fd);
  std::string found;
  for (const auto& candidate : expected) {
    // A URL line after an ill-formed line does not count, because reading stops at the ill-formed
    // one.
    if (!candidate.valid) break;
    if (candidate.text.starts_with("tunnel:")) {
      found = candidate.text;
      break;
    }
  }
  // Empty can stand for "none found", since a match holds at least the prefix.
  if (found.empty()) {
    FUZZ_CHECK(!url_line && url_line.error() == kExitedBeforeUrl, "no URL line: exited before URL");
  } else {
    FUZZ_CHECK(url_line && *url_line == found, "the first URL line whole");
    check_public_url(found);
  }
  return 0;
}
