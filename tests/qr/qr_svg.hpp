#pragma once
// Reads back a QR code's SVG in the one form the program writes: a white square of side `size`
// and one black path of horizontal runs of dark modules, one unit a module. Anything else in the
// document, such as any of the encoded text, makes it unreadable.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DarkRun {
  int x = 0, y = 0, length = 0;
};

struct QrSvg {
  int size = 0;
  std::vector<DarkRun> runs;
};

namespace qr_svg_detail {

inline bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

inline std::optional<int> take_number(std::string_view& text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits only, without a sign or a leading zero.
  if (error != std::errc() || text.front() == '-' || (text.front() == '0' && end - text.data() > 1))
    return std::nullopt;
  text.remove_prefix(end - text.data());
  return value;
}

}  // namespace qr_svg_detail

inline std::optional<QrSvg> read_qr_svg(std::string_view svg) {
  using qr_svg_detail::take, qr_svg_detail::take_number;
  QrSvg read;
  if (!take(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )")) return std::nullopt;
  auto size = take_number(svg);
  if (!size) return std::nullopt;
  read.size = *size;
  std::string s = std::to_string(*size);
  if (!take(svg, " " + s + R"(" width=")" + s + R"(" height=")" + s +
                     R"(" shape-rendering="crispEdges"><rect width=")" + s + R"(" height=")" + s +
                     R"(" fill="#fff"/><path fill="#000" d=")"))
    return std::nullopt;
  while (!take(svg, R"("/></svg>)")) {
    std::optional<int> x, y, length, back;
    if (!take(svg, "M") || !(x = take_number(svg)) || !take(svg, " ") || !(y = take_number(svg)) ||
        !take(svg, "h") || !(length = take_number(svg)) || !take(svg, "v1h-") ||
        !(back = take_number(svg)) || !take(svg, "z") || *back != *length)
      return std::nullopt;
    read.runs.push_back({*x, *y, *length});
  }
  if (!svg.empty()) return std::nullopt;
  return read;
}
