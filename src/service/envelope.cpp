#include "service/envelope.hpp"

#include <set>

using nlohmann::json;

std::optional<json> parse_strict_json(std::string_view body) {
  // The parser would skip a byte-order mark silently.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser keeps the last of two equal keys; track the keys of every open object instead.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate_key = false;
  auto watch_keys = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate_key = true;
        break;
      default:
        break;
    }
    // Keeping every value keeps the object_start and object_end events paired.
    return true;
  };
  // Strict mode refuses anything but JSON white space after the value.
  json value = json::parse(body.begin(), body.end(), watch_keys, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (duplicate_key || value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

std::optional<std::string> required_string(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<ShareItem> decode_share_item(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = required_string(value, "code");
  auto url = required_string(value, "url");
  auto kind = required_string(value, "kind");
  if (!code || !url || !kind) return std::nullopt;
  return ShareItem{std::move(*code), std::move(*url), std::move(*kind)};
}

}  // namespace

std::optional<LoginData> decode_login_data(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto token = required_string(value, "token");
  if (!token) return std::nullopt;
  return LoginData{std::move(*token)};
}

std::optional<std::vector<ShareItem>> decode_share_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ShareItem> items;
  items.reserve(value.size());
  for (const json& element : value) {
    auto item = decode_share_item(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<ShareData> decode_share_data(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto share = value.find("share");
  if (share == value.end()) return std::nullopt;
  auto inner = decode_share_item(*share);
  if (!inner) return std::nullopt;
  return ShareData{std::move(*inner)};
}
