#pragma once
// A second, plainly written UTF-8 check for the fuzz targets to compare against: decode each
// code point and refuse overlong forms, surrogates and values above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string_view>

// The code point at the start of `bytes` and its length; nothing when it is ill-formed.
inline std::optional<std::pair<char32_t, std::size_t>> reference_decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  unsigned char lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  if ((lead & 0xE0) == 0xC0)
    length = 2, value = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0)
    length = 3, value = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0)
    length = 4, value = lead & 0x07;
  else
    return std::nullopt;
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return std::nullopt;
  return std::pair{value, length};
}

inline bool reference_is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto decoded = reference_decode(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->second);
  }
  return true;
}
