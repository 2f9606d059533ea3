#pragma once
// Strict decoding of the service's answers. Every answer body is one envelope
// {"success": bool, "data": ..., "error": string|null}; anything else, or any deviation from the
// expected form, makes the answer unreadable. Keys outside the form are skipped whatever their
// value, as long as it is JSON.
#include <expected>
#include <map>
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

// The members of the object that `text` is, by key, each value's raw text; nothing when `text`
// is not one JSON object (white space around allowed, nothing else) or gives a key twice.
std::optional<std::map<std::string, std::string_view>> form_members(std::string_view text);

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
std::optional<Envelope<Data>> decode_envelope(std::string_view body, DataDecoder<Data> decode_data) {
  auto members = form_members(body);
  if (!members) return std::nullopt;
  Envelope<Data> envelope;
  auto success = members->find("success");
  if (success == members->end()) return std::nullopt;
  auto success_value = read_boolean(success->second);
  if (!success_value) return std::nullopt;
  envelope.success = *success_value;
  if (auto data = members->find("data"); data != members->end() && !is_json_null(data->second)) {
    envelope.data = decode_data(data->second);
    if (!envelope.data) return std::nullopt;
  }
  if (auto error = members->find("error"); error != members->end() && !is_json_null(error->second)) {
    envelope.error = read_string(error->second);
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
