#pragma once
#include <string>
#include <string_view>

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
