#include "service/upload_file_name.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace {

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// Removes the first component of `rest` (leading separators, then up to the next separator).
void drop_component(std::string_view& rest, PathStyle style) {
  while (!rest.empty() && is_separator(rest.front(), style)) rest.remove_prefix(1);
  while (!rest.empty() && !is_separator(rest.front(), style)) rest.remove_prefix(1);
}

// `path` without its Windows prefix: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share",
// "\\.\device".
std::string_view without_windows_prefix(std::string_view path) {
  constexpr PathStyle style = PathStyle::Windows;
  auto starts_with_separators = [&](std::size_t count) {
    if (path.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (!is_separator(path[i], style)) return false;
    return true;
  };
  auto is_drive = [](std::string_view text) {
    char letter = text.empty() ? '\0' : text[0];
    return text.size() >= 2 &&
           ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && text[1] == ':';
  };
  if (starts_with_separators(2)) {
    std::string_view rest = path.substr(2);
    if (rest.starts_with("?") && rest.size() >= 2 && is_separator(rest[1], style)) {
      rest.remove_prefix(2);
      if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
          is_separator(rest[3], style)) {
        rest.remove_prefix(3);
        drop_component(rest, style);  // server
        drop_component(rest, style);  // share
      } else if (is_drive(rest)) {
        rest.remove_prefix(2);
      } else {
        drop_component(rest, style);
      }
      return rest;
    }
    if (rest.starts_with(".") && rest.size() >= 2 && is_separator(rest[1], style)) {
      rest.remove_prefix(2);
      drop_component(rest, style);  // device name
      return rest;
    }
    drop_component(rest, style);  // server
    drop_component(rest, style);  // share
    return rest;
  }
  if (is_drive(path)) return path.substr(2);
  return path;
}

}  // namespace

std::string upload_file_name(std::string_view path, PathStyle style) {
  std::string_view rest = style == PathStyle::Windows ? without_windows_prefix(path) : path;
  // The last component that is neither empty nor "."; separators in a row count as one.
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !is_separator(rest[i], style)) continue;
    std::string_view component = rest.substr(start, i - start);
    if (!component.empty() && component != ".") last = component;
    start = i + 1;
  }
  if (last.empty() || last == "..") return "file";
  return to_utf8_lossy(last);
}
