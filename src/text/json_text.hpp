#pragma once
// JSON text read by its grammar alone (RFC 8259), without converting any value: a number of any
// size and a string with any valid escape pass as written. Where some values of a document are
// only skipped, this checks them without refusing what a value reader cannot represent (1e400),
// and hands out the raw text of the values that are read.
#include <optional>
#include <string_view>
#include <vector>

// One member of an object, as written: `key` is the whole string token, quotes included, and
// `value` the text of its value without white space around it.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// Whether `text` is exactly one JSON value, with only JSON white space (space, tab, LF, CR) before
// and after it. Strings must be well-formed UTF-8.
bool is_json_text(std::string_view text);

// The members of the object that `text` is (one JSON value as above), in the order written, keys
// given twice included; nothing when `text` is not such an object.
std::optional<std::vector<JsonMember>> json_object_members(std::string_view text);

// The elements of the array that `text` is, likewise.
std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text);

// Whether `text` may stand between quotes in JSON as it is: valid UTF-8 without a quote, a
// backslash or a control character.
bool stands_unescaped_in_json(std::string_view text);

// The text of a string token without escapes (most are), read without a JSON reader; nothing for
// any other token.
std::optional<std::string_view> plain_json_string(std::string_view token);

// The text of a key token without its quotes, escapes resolved; nothing when it does not decode
// to well-formed UTF-8 (an unpaired surrogate escape, say).
std::optional<std::string> json_key_text(std::string_view key_token);
