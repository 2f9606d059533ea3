#pragma once
// Strict decoding of the service's answers. Every answer body is one envelope
// {"success": bool, "data": ..., "error": string|null}; anything else, or any deviation from the
// expected form, makes the answer unreadable.
#include <expected>
#include <nlohmann/json.hpp>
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

// One JSON value with only JSON white space around it, no byte-order mark, no key twice in any
// object; nothing when the body is not that.
std::optional<nlohmann::json> parse_strict_json(std::string_view body);

// The record forms of `data`; nothing when a required key is missing or a value has the wrong
// JSON type. Unknown keys are skipped.
std::optional<LoginData> decode_login_data(const nlohmann::json& value);
std::optional<std::vector<ShareItem>> decode_share_list(const nlohmann::json& value);
std::optional<ShareData> decode_share_data(const nlohmann::json& value);

template <class Data>
using DataDecoder = std::optional<Data> (*)(const nlohmann::json&);

// The envelope of `body`; `data` is decoded whenever it is present and not null, whatever
// `success` says.
template <class Data>
std::optional<Envelope<Data>> decode_envelope(std::string_view body, DataDecoder<Data> decode_data) {
  auto value = parse_strict_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  Envelope<Data> envelope;
  auto success = value->find("success");
  if (success == value->end() || !success->is_boolean()) return std::nullopt;
  envelope.success = success->template get<bool>();
  if (auto data = value->find("data"); data != value->end() && !data->is_null()) {
    envelope.data = decode_data(*data);
    if (!envelope.data) return std::nullopt;
  }
  if (auto error = value->find("error"); error != value->end() && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    envelope.error = error->template get<std::string>();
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
