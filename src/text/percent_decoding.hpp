#pragma once
#include <optional>
#include <string>
#include <string_view>

// `text` with each "%XX" (two hex digits) turned into its byte, whatever bytes result; nothing
// when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decoded_bytes(std::string_view text);
