#pragma once
// UTF-8 <-> UTF-16 at the edge of the Windows calls. Only the win32_*.cpp files use this.
#include <optional>
#include <string>
#include <string_view>

// UTF-16 for the system; ill-formed UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// UTF-8 of well-formed UTF-16, or nothing when it holds a lone surrogate.
std::optional<std::string> to_utf8_strict(std::wstring_view utf16);
// UTF-8, with a lone surrogate replaced by U+FFFD.
std::string to_utf8(std::wstring_view utf16);
