/*
 * Converts between UTF-8 and UTF-16 with two calls each: the first asks Windows for the length,
 * the second fills a string of that size. Empty input returns early, because these calls treat a
 * length of zero as an error.
 */
#include "platform/win32_text.hpp"

#include <windows.h>

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  return wide;
}

namespace {
// With WC_ERR_INVALID_CHARS a lone surrogate makes the sizing call return 0, and so gives nothing;
// with no flags it is replaced.
std::optional<std::string> convert(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  int length = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()),
                                     nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), utf8.data(),
                        length, nullptr, nullptr);
  return utf8;
}
}  // namespace

std::optional<std::string> to_utf8_strict(std::wstring_view utf16) {
  return convert(utf16, WC_ERR_INVALID_CHARS);
}

std::string to_utf8(std::wstring_view utf16) { return convert(utf16, 0).value_or(std::string()); }
