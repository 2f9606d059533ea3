/*
 * Reads the companion's output line by line until one starts with the URL prefix, then takes the
 * URL and the tunnel code from it. read_line joins pieces from several pipe reads and keeps no
 * more than kMaxLineBytes of a line; read_url_line logs the other lines and turns a timeout or an
 * end into an error. Bytes buffered past the URL line go to the caller through `rest`. Lines are
 * checked as UTF-8 when read, which the trimming relies on, since it decodes without checks.
 */
#include "tunnel/companion_output.hpp"

#include <cstdint>
#include <span>

#include "log/log.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace {

// Decodes the code point starting at text[at] of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // The lead byte alone decides how many bytes are read, without a bounds check, so `at` must be
  // on the first byte of a whole character. E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028.
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0)
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
              char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
          4};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    auto [c, length] = decode_at(text, first);
    if (!is_white_space(c)) break;
    first += length;
  }
  std::size_t last = text.size();  // one past the kept text
  while (last > first) {
    // Steps back over continuation bytes to the first byte of the last character, as decode_at can
    // start only there.
    std::size_t start = last - 1;
    while (start > first && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_at(text, start).first)) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::string tunnel_code(std::string_view url) {
  constexpr std::string_view separator = "://";
  std::size_t after = url.find(separator);
  if (after == std::string_view::npos) return "";
  std::string_view piece = url.substr(after + separator.size());
  piece = piece.substr(0, piece.find(separator));
  return std::string(piece.substr(0, piece.find('.')));
}

std::expected<PublicUrl, std::string> public_url_from_line(std::string_view url_line) {
  // The prefix is cut by length and not compared; read_url_line has matched it. The min keeps
  // substr from throwing on a shorter line.
  std::string_view rest = url_line.substr(std::min(url_line.size(), kUrlLinePrefix.size()));
  std::string_view url = trim_unicode_white_space(rest);
  if (url.empty()) return std::unexpected("unexpected tunnel output: " + std::string(url_line));
  return PublicUrl{tunnel_code(url), std::string(url)};
}

namespace {

// Whether `kept`, the first bytes of a longer line, is valid UTF-8 but for a character that the
// cut split at its end.
bool is_valid_utf8_cut(std::string_view kept) {
  std::size_t lead = kept.size();
  // Goes back over at most four continuation bytes, more than a valid character has, so the search
  // stays short on bad input.
  while (lead > 0 && kept.size() - lead < 4 &&
         is_continuation(static_cast<unsigned char>(kept[lead - 1])))
    --lead;
  if (lead == 0) return is_valid_utf8(kept);
  --lead;  // the last character's first byte
  unsigned char first = static_cast<unsigned char>(kept[lead]);
  std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  // If the line ends in E2 82, the lead asks for 3 bytes and 2 are there, so the check covers only
  // what comes before E2.
  bool cut = kept.size() - lead < length;
  return is_valid_utf8(cut ? kept.substr(0, lead) : kept);
}

// The line as read: `line` is complete, or its first kMaxLineBytes when the reader dropped more.
LineStatus finish_line(PipeLineReader& reader, const std::string& line) {
  // Reads the mark and clears it in one step.
  if (std::exchange(reader.dropping, false))
    return is_valid_utf8_cut(line) ? LineStatus::too_long : LineStatus::failed;
  return is_valid_utf8(line) ? LineStatus::line : LineStatus::failed;
}

// Appends to `line` what still fits under kMaxLineBytes; the rest marks the line as dropped.
void keep_of_line(PipeLineReader& reader, std::string& line, std::string_view piece) {
  std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line.size());
  // A line of exactly kMaxLineBytes still counts as whole; one byte more marks it.
  if (piece.size() > room) reader.dropping = true;
  line.append(piece.substr(0, room));
}

}  // namespace

LineStatus read_line(PipeLineReader& reader, std::string& line,
                     std::chrono::steady_clock::time_point deadline) {
  // Only the line and its mark start anew. The buffer keeps what the last call read beyond its
  // line.
  line.clear();
  reader.dropping = false;
  for (;;) {
    std::string_view unread(reader.buffer.data() + reader.begin, reader.end - reader.begin);
    std::size_t newline = unread.find('\n');
    if (newline != std::string_view::npos) {
      keep_of_line(reader, line, unread.substr(0, newline));
      reader.begin += newline + 1;
      // A shortened line keeps a final CR, because that byte did not stand before the LF.
      if (!reader.dropping && !line.empty() && line.back() == '\r') line.pop_back();
      return finish_line(reader, line);
    }
    keep_of_line(reader, line, unread);
    // All buffered bytes are now in `line` or dropped, so the next read may overwrite the buffer.
    reader.begin = reader.end = 0;
    // The end is remembered, so after a last line without LF the next call reports `ended` without
    // reading the pipe again.
    if (reader.ended) {
      if (line.empty()) return LineStatus::ended;
      // A last line without LF: no CR is dropped, since none ended a line here.
      return finish_line(reader, line);
    }
    PipeRead read = read_pipe_before(reader.fd, reader.buffer, deadline, reader.side);
    switch (read.status) {
      case PipeReadStatus::data:
        reader.end = read.count;
        break;
      case PipeReadStatus::ended:
        reader.ended = true;
        break;
      case PipeReadStatus::timed_out:
        // The part of a line gathered so far is not resumed: the next call clears it.
        return LineStatus::timed_out;
      case PipeReadStatus::failed:
        return LineStatus::failed;
    }
  }
}

std::expected<std::string, std::string> read_url_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::string* rest, SidePipe* side) {
  PipeLineReader reader;
  reader.fd = fd;
  reader.side = side;
  std::string line;
  for (;;) {
    switch (read_line(reader, line, deadline)) {
      case LineStatus::line:
        if (line.starts_with(kUrlLinePrefix)) {
          // Copied now, because the buffer goes away with the local reader.
          if (rest) rest->assign(reader.buffer.data() + reader.begin, reader.end - reader.begin);
          return line;
        }
        log_debug("[zorv tunnel stdout] " + line);
        break;
      // Never taken as the URL line, even with the prefix, since its URL could be cut short.
      case LineStatus::too_long:
        log_debug("[zorv tunnel stdout] " + line + "...");
        break;
      case LineStatus::timed_out:
        return std::unexpected(kTimedOutWaitingForUrl);
      case LineStatus::ended:
      // A failed read and a line that is not UTF-8 give the same error as an early end.
      case LineStatus::failed:
        return std::unexpected(kExitedBeforeUrl);
    }
  }
}
