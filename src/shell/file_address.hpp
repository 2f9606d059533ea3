#pragma once
// File addresses (file://...) handed to the program on its command line, read as Windows paths.
// (On Linux GIO reads them.)
#include <optional>
#include <string>
#include <string_view>

// Whether `argument` is a file address rather than a path: it begins with "file:", in any case.
bool is_file_address(std::string_view argument);

// The Windows path a file address names, its percent escapes read as UTF-8 bytes:
// "file:///C:/a%20b/x.txt" and "file://localhost/C:/a%20b/x.txt" name "C:\a b\x.txt", and
// "file://server/share/x" names "\\server\share\x". Nothing when the address names no path (another
// scheme, a bad escape, bytes that are no UTF-8, a NUL, no drive or share).
std::optional<std::string> windows_path_of_file_address(std::string_view address);
