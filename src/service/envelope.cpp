#include "service/envelope.hpp"

#include <nlohmann/json.hpp>

#include "text/json_text.hpp"

using nlohmann::json;

std::optional<std::map<std::string, std::string_view>> form_members(std::string_view text) {
  // The grammar check covers the whole text: a byte-order mark, a NUL or anything else after the
  // value makes it unreadable, while skipped values may hold what no value reader takes (1e400).
  auto members = json_object_members(text);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view> by_key;
  for (const JsonMember& member : *members) {
    auto key = json_key_text(member.key);
    if (!key) continue;  // an unpaired surrogate names no key of the form
    if (!by_key.emplace(std::move(*key), member.value).second) return std::nullopt;
  }
  return by_key;
}

namespace {

json read_json(std::string_view raw) { return json::parse(raw, nullptr, /*allow_exceptions=*/false); }

std::optional<std::string> required_string(const std::map<std::string, std::string_view>& members,
                                           const char* key) {
  auto found = members.find(key);
  if (found == members.end()) return std::nullopt;
  return read_string(found->second);
}

// The same rules as form_members, without a map: a listing holds thousands of these small
// objects, and their keys are nearly always plain.
std::optional<ShareItem> decode_share_item(std::string_view raw) {
  auto members = json_object_members(raw);
  if (!members) return std::nullopt;
  std::vector<std::string> decoded_keys;  // of keys with escapes
  decoded_keys.reserve(members->size());
  std::vector<std::pair<std::string_view, std::string_view>> by_key;  // key text, value token
  by_key.reserve(members->size());
  for (const JsonMember& member : *members) {
    std::optional<std::string_view> key = plain_json_string(member.key);
    if (!key) {
      auto text = json_key_text(member.key);
      if (!text) continue;  // an unpaired surrogate names no key of the form
      key = decoded_keys.emplace_back(std::move(*text));
    }
    for (const auto& earlier : by_key)
      if (earlier.first == *key) return std::nullopt;
    by_key.emplace_back(*key, member.value);
  }
  auto required = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : by_key)
      if (key == name) return read_string(value);
    return std::nullopt;
  };
  auto code = required("code");
  auto url = required("url");
  auto kind = required("kind");
  if (!code || !url || !kind) return std::nullopt;
  return ShareItem{std::move(*code), std::move(*url), std::move(*kind)};
}

}  // namespace

std::optional<bool> read_boolean(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

std::optional<std::string> read_string(std::string_view raw) {
  if (auto plain = plain_json_string(raw)) return std::string(*plain);  // no reader needed
  json value = read_json(raw);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_json_null(std::string_view raw) { return raw == "null"; }

std::optional<LoginData> decode_login_data(std::string_view raw) {
  auto members = form_members(raw);
  if (!members) return std::nullopt;
  auto token = required_string(*members, "token");
  if (!token) return std::nullopt;
  return LoginData{std::move(*token)};
}

std::optional<std::vector<ShareItem>> decode_share_list(std::string_view raw) {
  auto elements = json_array_elements(raw);
  if (!elements) return std::nullopt;
  std::vector<ShareItem> items;
  items.reserve(elements->size());
  for (std::string_view element : *elements) {
    auto item = decode_share_item(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<ShareData> decode_share_data(std::string_view raw) {
  auto members = form_members(raw);
  if (!members) return std::nullopt;
  auto share = members->find("share");
  if (share == members->end()) return std::nullopt;
  auto inner = decode_share_item(share->second);
  if (!inner) return std::nullopt;
  return ShareData{std::move(*inner)};
}
