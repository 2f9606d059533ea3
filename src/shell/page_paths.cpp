#include "shell/page_paths.hpp"

#include <filesystem>
#include <system_error>

#include "text/utf8.hpp"

namespace {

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
    auto normal = absolute_normal(std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(path.native.data()), path.native.size())));
    auto utf8 = normal.u8string();
    return std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size());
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
