/*
 * Checks JSON by moving a position through the text: the helpers take an index and return the one
 * just past what they recognise, or kFailed where the grammar is broken. skip_value joins them
 * into a check of a whole value at any depth. walk_container uses it to step over the direct
 * members of one container and hands each out as views into the caller's text, so those views are
 * good only while that text lives. Only json_key_text resolves escapes, and it turns to
 * nlohmann::json just for that.
 */
#include "text/json_text.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "text/utf8.hpp"

namespace {

// No index into a text can equal npos, so one return value carries both position and failure. Test
// for it before adding to a result.
constexpr std::size_t kFailed = std::string_view::npos;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_white_space(text[at])) ++at;
  return at;
}

// The end of the string token that starts at `at`, or kFailed.
std::size_t skip_string(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return kFailed;
  std::size_t start = ++at;
  while (at < text.size()) {
    auto c = static_cast<unsigned char>(text[at]);
    // The bytes of a multi-byte character are all 0x80 or above, so none can pass for a quote or
    // backslash, and the UTF-8 check can wait for the closing quote and cover the content at once.
    if (c == '"') return is_valid_utf8(text.substr(start, at - start)) ? at + 1 : kFailed;
    if (c < 0x20) return kFailed;
    if (c != '\\') {
      ++at;
      continue;
    }
    if (++at >= text.size()) return kFailed;
    char escape = text[at];
    if (escape == 'u') {
      for (int i = 1; i <= 4; ++i)
        if (at + i >= text.size() || !is_hex_digit(text[at + i])) return kFailed;
      at += 5;
    } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
      ++at;
    } else {
      return kFailed;
    }
  }
  return kFailed;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, of any size.
std::size_t skip_number(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '-') ++at;
  if (at >= text.size() || !is_digit(text[at])) return kFailed;
  // A leading zero stands alone: for "012" the position after the 0 is returned, and the caller
  // then fails on the '1'.
  at = text[at] == '0' ? at + 1 : skip_digits(text, at);
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = ++at;
    // An unmoved position means that no digit followed the point, so "1." and "1.e5" fail.
    if ((at = skip_digits(text, at)) == digits) return kFailed;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t digits = at;
    if ((at = skip_digits(text, at)) == digits) return kFailed;
  }
  return at;
}

std::size_t skip_scalar(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kFailed;
  if (text[at] == '"') return skip_string(text, at);
  // Only the word itself is matched; for "truex" the 'x' is left for the caller to refuse.
  for (std::string_view word : {"true", "false", "null"})
    if (text.substr(at, word.size()) == word) return at + word.size();
  return skip_number(text, at);
}

// A key, white space and the colon after it: the position after the colon, or kFailed.
std::size_t skip_key(std::string_view text, std::size_t at) {
  at = skip_string(text, at);
  if (at == kFailed) return kFailed;
  at = skip_white_space(text, at);
  return at < text.size() && text[at] == ':' ? at + 1 : kFailed;
}

// The end of the value that starts at `at` (no white space before it), or kFailed. Nesting is
// followed on a stack of its own, so no depth of input can exhaust the thread's stack.
std::size_t skip_value(std::string_view text, std::size_t at) {
  std::string open;  // the closing bracket of each container entered
  for (;;) {
    // A value starts here.
    at = skip_white_space(text, at);
    if (at >= text.size()) return kFailed;
    if (text[at] == '{' || text[at] == '[') {
      char closing = text[at] == '{' ? '}' : ']';
      // An empty container is a finished value and never goes on the stack. This is the one place
      // where a closing bracket may come before a value.
      at = skip_white_space(text, at + 1);
      if (at < text.size() && text[at] == closing) {
        ++at;
      } else {
        open.push_back(closing);
        if (closing == '}' && (at = skip_key(text, at)) == kFailed) return kFailed;
        continue;  // to the container's first value
      }
    } else if ((at = skip_scalar(text, at)) == kFailed) {
      return kFailed;
    }
    // A value ended: a comma leads to the next one, a bracket ends its container.
    for (;;) {
      // With no container open, the value that ended is the whole one; what follows it is for the
      // caller to judge.
      if (open.empty()) return at;
      at = skip_white_space(text, at);
      if (at >= text.size()) return kFailed;
      if (text[at] == open.back()) {
        open.pop_back();
        ++at;
        continue;
      }
      if (text[at] != ',') return kFailed;
      at = skip_white_space(text, at + 1);
      // After a comma something must follow: `{"a":1,}` fails here because '}' starts no key, and
      // "[1,]" fails on the next round because ']' starts no value.
      if (open.back() == '}' && (at = skip_key(text, at)) == kFailed) return kFailed;
      break;
    }
  }
}

// Walks the members (or elements) of the container that `text` is, handing each to `take`.
template <class Take>
bool walk_container(std::string_view text, char opening, Take take) {
  char closing = opening == '{' ? '}' : ']';
  std::size_t at = skip_white_space(text, 0);
  if (at >= text.size() || text[at] != opening) return false;
  at = skip_white_space(text, at + 1);
  bool first = true;
  for (;;) {
    // `first` limits this exit to an empty container. In "[1,]" the second round has it false, and
    // skip_value then fails on the ']'.
    if (at < text.size() && text[at] == closing && first) break;
    std::string_view key;
    if (opening == '{') {
      std::size_t key_end = skip_string(text, at);
      if (key_end == kFailed) return false;
      key = text.substr(at, key_end - at);
      // skip_key starts again from the key's first quote, since key_end served only to cut out the
      // token.
      if ((at = skip_key(text, at)) == kFailed) return false;
    }
    std::size_t start = skip_white_space(text, at);
    std::size_t end = skip_value(text, start);
    if (end == kFailed) return false;
    // Members are handed over before the rest of the text is checked, so a caller must discard
    // what it gathered when the result is false.
    take(key, text.substr(start, end - start));
    first = false;
    at = skip_white_space(text, end);
    if (at >= text.size()) return false;
    if (text[at] == closing) break;
    if (text[at] != ',') return false;
    at = skip_white_space(text, at + 1);
  }
  // Both ways out of the loop leave `at` on the closing bracket.
  return skip_white_space(text, at + 1) == text.size();
}

}  // namespace

bool is_json_text(std::string_view text) {
  std::size_t end = skip_value(text, skip_white_space(text, 0));
  return end != kFailed && skip_white_space(text, end) == text.size();
}

std::optional<std::vector<JsonMember>> json_object_members(std::string_view text) {
  std::vector<JsonMember> members;
  members.reserve(4);  // one allocation for the usual small object
  if (!walk_container(text, '{', [&](std::string_view key, std::string_view value) {
        members.push_back({key, value});
      }))
    return std::nullopt;
  return members;
}

std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text) {
  std::vector<std::string_view> elements;
  if (!walk_container(text, '[',
                      [&](std::string_view, std::string_view value) { elements.push_back(value); }))
    return std::nullopt;
  return elements;
}

bool stands_unescaped_in_json(std::string_view text) {
  for (char c : text)
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  return is_valid_utf8(text);
}

std::optional<std::string_view> plain_json_string(std::string_view token) {
  // The size test comes first because a lone quote is both front and back, and size() - 2 would
  // wrap around.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view inner = token.substr(1, token.size() - 2);
  if (!stands_unescaped_in_json(inner)) return std::nullopt;
  return inner;
}

std::optional<std::string> json_key_text(std::string_view key_token) {
  if (auto plain = plain_json_string(key_token)) return std::string(*plain);
  // With exceptions off a failed parse gives a discarded value, for which is_string is false, so
  // bad escapes end in nullopt too.
  auto key = nlohmann::json::parse(key_token, nullptr, /*allow_exceptions=*/false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}
