/*
 * Checks and repairs UTF-8 and makes it from UTF-16. sequence_length judges the one sequence at
 * the start of a view and tells good from bad by its sign; validation, lossy replacement and
 * readable names loop over it, cutting off the measured bytes until the view is empty. Its result
 * is never zero, so each loop moves on. The UTF-16 conversion stands apart and builds its bytes
 * itself.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace {

// The length of the run of ASCII bytes at the start of `bytes`, looked at eight bytes at a time:
// the usual text (codes, URLs, keys) is all ASCII, and is checked many times over.
std::size_t ascii_prefix_length(std::string_view bytes) {
  std::size_t at = 0;
  for (std::uint64_t word; at + 8 <= bytes.size(); at += 8) {
    // Copied because the data may not be aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + at, 8);
    // The mask tests the top bit of all eight bytes, in whatever byte order. It tells only that
    // one is not ASCII; the loop below finds which.
    if (word & 0x8080808080808080u) break;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

// The length of the well-formed sequence at the start of `bytes`; when it is ill-formed, the
// negated length of its maximal invalid subpart (at least one byte).
long sequence_length(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Read without a check, so `bytes` must not be empty.
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The second byte's range shuts out overlong forms, surrogates and too large values: E0 80 80
  // fails at its second byte, as E0 needs at least A0 there.
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return -static_cast<long>(i);
    unsigned char low = i == 1 ? second_low : 0x80, high = i == 1 ? second_high : 0xBF;
    // The i bytes before the bad one form the invalid subpart: E2 82 41 gives -2, and the 41 is
    // then read afresh as 'A'.
    if (byte(i) < low || byte(i) > high) return -static_cast<long>(i);
  }
  return static_cast<long>(length);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(ascii_prefix_length(bytes));
    if (bytes.empty()) break;
    long length = sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    long length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
    } else {
      out.append("\xEF\xBF\xBD");
      length = -length;
    }
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return out;
}

std::string readable_name(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  auto escape = [&](unsigned char byte) {
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  };
  while (!bytes.empty()) {
    long length = sequence_length(bytes);
    // In an ill-formed name a literal '%' becomes "%25", so that it cannot be taken for the start
    // of an escape.
    if (length > 0 && bytes[0] != '%') {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
    } else {
      length = length > 0 ? length : -length;
      for (long i = 0; i < length; ++i) escape(static_cast<unsigned char>(bytes[i]));
    }
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return out;
}

std::string utf8_keeping_lone_surrogates(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    std::uint32_t code = units[at];
    bool high = code >= 0xD800 && code <= 0xDBFF;
    // A pair makes one code point and `++at` uses up its second unit: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    if (high && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF)
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++at] - 0xDC00);
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // A lone surrogate lands here as well: D800 becomes ED A0 80, which is_valid_utf8 refuses.
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | code >> 18);
      text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}
