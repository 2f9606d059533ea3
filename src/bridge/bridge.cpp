#include "bridge/bridge.hpp"

#include <array>
#include <nlohmann/json.hpp>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 7> kCommandNames = {
    "auth_status", "login", "list_shares", "create_file_share",
    "start_tunnel", "stop_tunnel", "tunnel_status"};

// Describes a JSON value the way a refusal names it: "integer `5`", "string \"80\"", "null".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// A refused argument: the reason text of the call's failure.
struct Refusal {
  std::string text;
};

std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

const json* find_key(const json& args, std::string_view command, std::string_view key,
                     Refusal& refusal) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  refusal.text = refusal_text(
      command, key, "command " + std::string(command) + " missing required key " + std::string(key));
  return nullptr;
}

std::optional<std::string> take_string(const json& args, std::string_view command,
                                       std::string_view key, Refusal& refusal) {
  const json* value = find_key(args, command, key, refusal);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    refusal.text =
        refusal_text(command, key, "invalid type: " + describe(*value) + ", expected a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

// Only a number written as an integer from 0 to 65535: no sign, no decimal point, no exponent.
std::optional<std::uint16_t> take_port(const json& args, std::string_view command,
                                       std::string_view key, Refusal& refusal) {
  const json* value = find_key(args, command, key, refusal);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 65535)
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  const char* kind = value->is_number_integer() ? "invalid value" : "invalid type";
  refusal.text =
      refusal_text(command, key, std::string(kind) + ": " + describe(*value) + ", expected u16");
  return std::nullopt;
}

// JSON text that never throws: a system message in a non-UTF-8 locale has its ill-formed bytes
// replaced rather than ending the call.
template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}


ordered_json to_json(const TunnelInfo& info) {
  return ordered_json{{"code", info.code}, {"url", info.url}};
}
ordered_json to_json(const ShareItem& item) {
  return ordered_json{{"code", item.code}, {"url", item.url}, {"kind", item.kind}};
}

template <class T, class ToJson>
CallOutcome outcome(const Result<T>& result, ToJson to_json_fn) {
  if (!result) return error_outcome(result.error());
  return {true, dump_json(to_json_fn(*result))};
}

}  // namespace

CallOutcome error_outcome(const std::string& text) { return {false, dump_json(json(text))}; }

bool is_command_name(std::string_view name) {
  for (auto known : kCommandNames)
    if (known == name) return true;
  return false;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CallOutcome run_command(std::string_view name, std::string_view args_json, AppState& state,
                        const AppEnv& env) {
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  Refusal refusal;

  if (name == "auth_status")
    return outcome(auth_status(state), [](const auto& email) {
      return email ? ordered_json(*email) : ordered_json(nullptr);
    });
  if (name == "login") {
    auto email = take_string(args, name, "email", refusal);
    if (!email) return error_outcome(refusal.text);
    auto password = take_string(args, name, "password", refusal);
    if (!password) return error_outcome(refusal.text);
    return outcome(login(state, env, *email, *password), [](const auto& e) { return ordered_json(e); });
  }
  if (name == "list_shares")
    return outcome(list_shares(state, env), [](const auto& items) {
      ordered_json array = ordered_json::array();
      for (const auto& item : items) array.push_back(to_json(item));
      return array;
    });
  if (name == "create_file_share") {
    auto path = take_string(args, name, "path", refusal);
    if (!path) return error_outcome(refusal.text);
    return outcome(create_file_share(state, env, *path), [](const auto& s) { return to_json(s); });
  }
  if (name == "start_tunnel") {
    auto port = take_port(args, name, "port", refusal);
    if (!port) return error_outcome(refusal.text);
    return outcome(start_tunnel(state, env, *port), [](const auto& info) { return to_json(info); });
  }
  if (name == "stop_tunnel")
    return outcome(stop_tunnel(state), [](const auto&) { return ordered_json(nullptr); });
  if (name == "tunnel_status")
    return outcome(tunnel_status(state), [](const auto& info) {
      return info ? to_json(*info) : ordered_json(nullptr);
    });
  return error_outcome(command_not_found_text(name));
}
