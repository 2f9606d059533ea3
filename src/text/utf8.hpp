#pragma once
#include <string>
#include <string_view>

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A file name's bytes as readable UTF-8 that can be turned back into them: well-formed UTF-8 is
// kept as it is; in any other name each byte outside a well-formed sequence, and each '%', is
// written "%XX" (upper-case hex), so "\xB1\xA8.txt" reads "%B1%A8.txt".
std::string readable_name(std::string_view bytes);

// UTF-16 code units as UTF-8, losing nothing: a lone surrogate is written as the three bytes
// UTF-8 would give it were it a character (WTF-8), which no well-formed UTF-8 holds, so a text
// that was not valid UTF-16 is told by is_valid_utf8 failing rather than turned into another.
std::string utf8_keeping_lone_surrogates(std::u16string_view units);
