#pragma once
// Reading the companion program's standard output up to the line that carries the public URL,
// and taking the URL and its code from that line.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/process.hpp"

inline constexpr std::string_view kUrlLinePrefix = "tunnel:";
inline constexpr const char* kExitedBeforeUrl = "zorv.exe exited before printing tunnel URL";
inline constexpr const char* kTimedOutWaitingForUrl = "timed out waiting for tunnel URL";

// A buffered line reader over a pipe descriptor (not owned).
struct PipeLineReader {
  int fd = -1;
  std::array<char, 8192> buffer{};
  std::size_t begin = 0;  // unread bytes are buffer[begin, end)
  std::size_t end = 0;
  bool ended = false;
  bool dropping = false;     // the current line passed kMaxLineBytes
  SidePipe* side = nullptr;  // read meanwhile, when given
};

// The most of one line that is kept: a URL line is short, and a companion that writes without a
// line feed must not make the program hold all it writes.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

enum class LineStatus { line, too_long, ended, timed_out, failed };

// Reads the next line into `line`: the text up to a LF, without the LF and one CR right before
// it; at the end of the output a last line without LF still counts. A line that is not valid
// UTF-8 gives `failed`. A line longer than kMaxLineBytes gives `too_long` with its first
// kMaxLineBytes bytes in `line` (a character cut there is no fault); the rest is read and dropped.
LineStatus read_line(PipeLineReader& reader, std::string& line,
                     std::chrono::steady_clock::time_point deadline);

// Reads lines until the first one that begins exactly with "tunnel:" and returns it whole. Other
// lines go to the debug log; a line too long to keep is no URL line. The error is one of the two
// texts above. `rest`, when given, receives what was read past the URL line; `side`, when given, is
// read meanwhile.
std::expected<std::string, std::string> read_url_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::string* rest = nullptr,
    SidePipe* side = nullptr);

// `text` without leading and trailing Unicode white space; `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

struct PublicUrl {
  std::string code;
  std::string url;
};

// The URL (rest of the line after "tunnel:", trimmed) and its code; an empty URL gives
// "unexpected tunnel output: " followed by the whole line.
std::expected<PublicUrl, std::string> public_url_from_line(std::string_view url_line);

// The text after the first "://" up to the next "://", cut at its first "."; empty without "://".
std::string tunnel_code(std::string_view url);
