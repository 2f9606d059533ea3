#include "shell/page_paths.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "text/utf8.hpp"

namespace {

#ifdef _WIN32
// A Windows path (valid UTF-8) absolute and lexically normalised as Windows reads it: "/" and "\\"
// both separate, "." and ".." are resolved but never past the root (a drive "C:\\" or a share
// "\\\\server\\share"), and no separator trails but a root's. A path from the root of no drive
// takes the current folder's drive; a relative one, the current folder.
std::string absolute_normal(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  auto current = [] {
    auto text = std::filesystem::current_path().u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
  };
  std::string root;
  std::string_view rest = path;
  if (rest.starts_with("\\\\")) {  // \\server\share
    std::size_t server_end = rest.find('\\', 2);
    std::size_t share_end =
        server_end == std::string_view::npos ? server_end : rest.find('\\', server_end + 1);
    root = std::string(rest.substr(0, share_end)) + "\\";
    rest = share_end == std::string_view::npos ? std::string_view() : rest.substr(share_end);
  } else if (rest.size() >= 2 && rest[1] == ':') {
    root = std::string(rest.substr(0, 2)) + "\\";
    rest = rest.substr(2);
    // "C:name": taken against the current folder, as a relative path.
    if (!rest.starts_with('\\')) return absolute_normal(current() + "\\" + std::string(rest));
  } else if (rest.starts_with('\\')) {
    root = current().substr(0, 2) + "\\";
  } else {
    return absolute_normal(current() + "\\" + path);
  }
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = std::min(rest.find('\\', at), rest.size());
    std::string_view part = rest.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string normal = root;
  for (std::string_view part : parts) normal.append(part).push_back('\\');
  if (!parts.empty()) normal.pop_back();
  return normal;
}
#else
// The path absolute (against the current folder) and lexically normalised, without a trailing
// separator unless it is a root.
std::filesystem::path absolute_normal(const std::filesystem::path& given) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(given, error);
  if (error) path = given;
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}
#endif

#ifndef _WIN32
// The file:// address of an absolute path's bytes: every byte but the unreserved ones and "/"
// escaped.
std::string file_address(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address = "file://";
  for (unsigned char byte : bytes) {
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                 byte == '~' || byte == '/';
    if (plain) {
      address += static_cast<char>(byte);
    } else {
      address += '%';
      address += kHex[byte >> 4];
      address += kHex[byte & 0xF];
    }
  }
  return address;
}
#endif

}  // namespace

std::expected<std::string, std::string> page_path(const OutsidePath& path) {
  if (path.native.empty()) return std::unexpected("an empty path names no file");
  bool text = is_valid_utf8(path.native) && path.native.find('\0') == std::string::npos;
  if (path.is_address && text) return path.native;
  if (text) {
#ifdef _WIN32
    return absolute_normal(path.native);
#else
    return absolute_normal(path.native).string();
#endif
  }
#ifndef _WIN32
  if (!path.is_address && path.native.find('\0') == std::string::npos)
    return file_address(absolute_normal(path.native).string());
#endif
  return std::unexpected(
      "not valid Unicode, so it cannot be handed on without naming another "
      "file: " +
      to_utf8_lossy(path.native));
}
