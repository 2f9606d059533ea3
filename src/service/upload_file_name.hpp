#pragma once
#include <string>
#include <string_view>

// Which platform's rules a path is read by.
enum class PathStyle {
  Windows,  // "\" and "/" separate; drive ("C:") and UNC ("\\server\share") prefixes
  Posix,    // "/" separates
};

inline constexpr PathStyle kNativePathStyle =
#ifdef _WIN32
    PathStyle::Windows;
#else
    PathStyle::Posix;
#endif

// The name a file is uploaded under: the last named component of `path` (a prefix is no
// component, a trailing separator is ignored) as UTF-8 with ill-formed sequences replaced by
// U+FFFD; "file" when there is none (empty path, bare drive or root, last component "..").
std::string upload_file_name(std::string_view path, PathStyle style);
