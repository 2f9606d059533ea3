#include "service/envelope.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "text/json_text.hpp"

using nlohmann::json;

std::optional<FormMembers> form_members(std::string_view text) {
  // The grammar check covers the whole text: a byte-order mark, a NUL or anything else after the
  // value makes it unreadable, while skipped values may hold what no value reader takes (1e400).
  auto members = json_object_members(text);
  if (!members) return std::nullopt;
  FormMembers form;
  form.by_key.reserve(members->size());
  // A key given twice is found by looking back, or for a large object through a set: an answer
  // may hold any number of keys outside the form.
  const bool large = members->size() > 16;
  std::unordered_set<std::string_view> seen;
  for (const JsonMember& member : *members) {
    std::optional<std::string_view> key = plain_json_string(member.key);
    if (!key) {
      auto decoded = json_key_text(member.key);
      if (!decoded) continue;  // an unpaired surrogate names no key of the form
      key = form.decoded_keys.emplace_front(std::move(*decoded));
    }
    if (large ? !seen.insert(*key).second : form.value(*key).has_value()) return std::nullopt;
    form.by_key.emplace_back(*key, member.value);
  }
  return form;
}

namespace {

json read_json(std::string_view raw) {
  return json::parse(raw, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> required_string(const FormMembers& members, std::string_view key) {
  auto raw = members.value(key);
  if (!raw) return std::nullopt;
  return read_string(*raw);
}

std::optional<ShareItem> decode_share_item(std::string_view raw) {
  auto members = form_members(raw);
  if (!members) return std::nullopt;
  auto code = required_string(*members, "code");
  auto url = required_string(*members, "url");
  auto kind = required_string(*members, "kind");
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
  auto share = members->value("share");
  if (!share) return std::nullopt;
  auto inner = decode_share_item(*share);
  if (!inner) return std::nullopt;
  return ShareData{std::move(*inner)};
}
