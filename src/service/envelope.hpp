#pragma once
// Strict decoding of the service's answers. Every answer body is one envelope
// {"success": bool, "data": ..., "error": string|null}; anything else, or any deviation from the
// expected form, makes the answer unreadable. Keys outside the form are skipped whatever their
// value, as long as it is JSON.
#include <expected>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/records.hpp"

inline constexpr const char* kUndecodableBody = "error decoding response body";

template <class Data>
struct Envelope {
  bool success = false;
  std::optional<Data> data;
  std::optional<std::string> error;
};

// The members of one JSON object: each key's text with its value's raw text, in the object's order.
// Small objects by the thousand (a listing's items) are read this way, so it is a flat list whose
// keys are views into the text (or into `decoded_keys` for the few written with escapes).
struct FormMembers {
  std::vector<std::pair<std::string_view, std::string_view>> by_key;
  // Never moves what it holds, and takes no memory while empty (as it nearly always is).
  std::forward_list<std::string> decoded_keys;
  // The raw value of `key`, or nothing when the object lacks it.
  std::optional<std::string_view> value(std::string_view key) const {
    for (const auto& [name, raw] : by_key)
      if (name == key) return raw;
    return std::nullopt;
  }
};

// The members of the object that `text` is; nothing when `text` is not one JSON object (white
// space around allowed, nothing else) or gives a key twice.
std::optional<FormMembers> form_members(std::string_view text);

// The JSON values of the form's keys: nothing when the raw value is of another type.
std::optional<bool> read_boolean(std::string_view raw);
std::optional<std::string> read_string(std::string_view raw);
bool is_json_null(std::string_view raw);

// The record forms of `data`, from its raw text; nothing when a required key is missing, a key is
// given twice or a value has the wrong JSON type.
std::optional<LoginData> decode_login_data(std::string_view raw);
std::optional<std::vector<ShareItem>> decode_share_list(std::string_view raw);
std::optional<ShareData> decode_share_data(std::string_view raw);

template <class Data>
using DataDecoder = std::optional<Data> (*)(std::string_view);

// The envelope of `body`; `data` is decoded whenever it is present and not null, whatever
// `success` says.
template <class Data>
std::optional<Envelope<Data>> decode_envelope(std::string_view body,
                                              DataDecoder<Data> decode_data) {
  auto members = form_members(body);
  if (!members) return std::nullopt;
  Envelope<Data> envelope;
  auto success = members->value("success");
  if (!success) return std::nullopt;
  auto success_value = read_boolean(*success);
  if (!success_value) return std::nullopt;
  envelope.success = *success_value;
  if (auto data = members->value("data"); data && !is_json_null(*data)) {
    envelope.data = decode_data(*data);
    if (!envelope.data) return std::nullopt;
  }
  if (auto error = members->value("error"); error && !is_json_null(*error)) {
    envelope.error = read_string(*error);
    if (!envelope.error) return std::nullopt;
  }
  return envelope;
}

// The envelope's result: its data on success, otherwise the service's error text.
template <class Data>
std::expected<Data, std::string> resolve_envelope(Envelope<Data> envelope) {
  if (envelope.success) {
    if (!envelope.data) return std::unexpected<std::string>("empty data in successful response");
    return std::move(*envelope.data);
  }
  if (envelope.error) return std::unexpected(std::move(*envelope.error));
  return std::unexpected<std::string>("unknown API error");
}
