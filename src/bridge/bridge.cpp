#include "bridge/bridge.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "text/json_text.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Describes a JSON value the way a refusal names it: "integer `5`", "string \"80\"", "null".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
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

// The call's argument object: each key's value as raw JSON text, read by the grammar alone so
// that a value no reader can convert (an unpaired surrogate, 1e400) spoils only its own key.
struct CallArgs {
  std::map<std::string, std::string_view> values;  // the last of a key given twice wins
  bool readable = true;                            // false: the text is not JSON at all
};

CallArgs read_call_args(std::string_view args_json) {
  CallArgs args;
  if (auto members = json_object_members(args_json)) {
    for (const JsonMember& member : *members)
      if (auto key = json_key_text(member.key)) args.values[std::move(*key)] = member.value;
  } else {
    // Valid JSON that is no object has no keys; text that is no JSON at all is refused.
    args.readable = is_json_text(args_json);
  }
  return args;
}

const std::string_view* find_key(const CallArgs& args, std::string_view command,
                                 std::string_view key, Refusal& refusal) {
  if (!args.readable) {
    refusal.text = refusal_text(command, key, "the arguments are not a JSON object");
    return nullptr;
  }
  if (auto it = args.values.find(std::string(key)); it != args.values.end()) return &it->second;
  refusal.text =
      refusal_text(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
  return nullptr;
}

// The JSON reader's own words for a value it cannot read, without its position prefix.
std::string unreadable_value_reason(const json::exception& error) {
  std::string_view what = error.what();
  for (std::string_view marker : {"while parsing value - ", "]: "})
    if (auto at = what.find(marker); at != std::string_view::npos) {
      what.remove_prefix(at + marker.size());
      break;
    }
  return std::string(what);
}

// The value of `key` as a JSON value, or the refusal that names what is wrong with it.
std::optional<json> take_value(const CallArgs& args, std::string_view command, std::string_view key,
                               std::string_view expected, Refusal& refusal) {
  const std::string_view* raw = find_key(args, command, key, refusal);
  if (!raw) return std::nullopt;
  try {
    return json::parse(*raw);
  } catch (const json::out_of_range&) {
    // A number beyond what a double holds, such as 1e400: a floating point value, as written.
    refusal.text = refusal_text(command, key,
                                "invalid type: floating point `" + std::string(*raw) +
                                    "`, expected " + std::string(expected));
  } catch (const json::exception& error) {
    refusal.text = refusal_text(
        command, key,
        "invalid value: " + unreadable_value_reason(error) + ", expected " + std::string(expected));
  }
  return std::nullopt;
}

std::optional<std::string> take_string(const CallArgs& args, std::string_view command,
                                       std::string_view key, Refusal& refusal) {
  auto value = take_value(args, command, key, "a string", refusal);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    refusal.text =
        refusal_text(command, key, "invalid type: " + describe(*value) + ", expected a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A list of strings; a refusal names the first item that is none.
std::optional<std::vector<std::string>> take_string_list(const CallArgs& args,
                                                         std::string_view command,
                                                         std::string_view key, Refusal& refusal) {
  auto value = take_value(args, command, key, "a sequence of strings", refusal);
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    refusal.text =
        refusal_text(command, key, "invalid type: " + describe(*value) + ", expected a sequence");
    return std::nullopt;
  }
  std::vector<std::string> items;
  for (const json& item : *value) {
    if (!item.is_string()) {
      refusal.text =
          refusal_text(command, key, "invalid type: " + describe(item) + ", expected a string");
      return std::nullopt;
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Only a number written as an integer from 0 to 65535: no sign, no decimal point, no exponent.
std::optional<std::uint16_t> take_port(const CallArgs& args, std::string_view command,
                                       std::string_view key, Refusal& refusal) {
  auto value = take_value(args, command, key, "u16", refusal);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 65535)
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  const char* kind = value->is_number_integer() ? "invalid value" : "invalid type";
  refusal.text =
      refusal_text(command, key, std::string(kind) + ": " + describe(*value) + ", expected u16");
  return std::nullopt;
}

// One argument read by its rule.
std::optional<ArgumentValue> take_argument(const CallArgs& args, std::string_view command,
                                           const ArgumentRule& rule, Refusal& refusal) {
  switch (rule.kind) {
    case ArgumentKind::kText:
      return take_string(args, command, rule.key, refusal);
    case ArgumentKind::kTextList:
      return take_string_list(args, command, rule.key, refusal);
    case ArgumentKind::kPort:
      return take_port(args, command, rule.key, refusal);
    case ArgumentKind::kOpenPort: {
      auto port = take_port(args, command, rule.key, refusal);
      if (port && *port == 0) {
        refusal.text = refusal_text(command, rule.key,
                                    "invalid value: integer `0`, expected a port from 1 to 65535");
        return std::nullopt;
      }
      return port;
    }
  }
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
ordered_json to_json(const TunnelInfo& info, const CompanionExit& exit) {
  ordered_json json = to_json(info);
  ordered_json end = ordered_json::object();
  end["code"] = exit.end.exited ? ordered_json(exit.end.code) : ordered_json(nullptr);
  end["signal"] = exit.end.exited ? ordered_json(nullptr) : ordered_json(exit.end.code);
  json["exit"] = std::move(end);
  json["output"] = exit.output;
  return json;
}
ordered_json to_json(const ShareItem& item) {
  return ordered_json{{"code", item.code}, {"url", item.url}, {"kind", item.kind}};
}

// A string as JSON text: as it stands between quotes when nothing in it needs escaping (the usual
// share's code, URL and kind), else through the JSON writer.
void append_json_string(std::string& out, const std::string& text) {
  if (stands_unescaped_in_json(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += dump_json(json(text));
  }
}

// The listing as the page receives it, written straight out: a list of thousands of shares would
// otherwise be built once more as a tree of JSON objects just to be written.
std::string share_list_json(const std::vector<ShareItem>& items) {
  std::string out = "[";
  out.reserve(items.size() * 96);
  for (const ShareItem& item : items) {
    if (out.size() > 1) out += ',';
    out += "{\"code\":";
    append_json_string(out, item.code);
    out += ",\"url\":";
    append_json_string(out, item.url);
    out += ",\"kind\":";
    append_json_string(out, item.kind);
    out += '}';
  }
  out += ']';
  return out;
}

// An upload's progress as the page hears it: events of {"sent","total"}.
UploadProgress upload_progress_events(const EventSink& events) {
  if (!events) return {};
  return [&events](std::uint64_t sent, std::uint64_t total) {
    events(kUploadProgressEvent, dump_json(ordered_json{{"sent", sent}, {"total", total}}));
  };
}

// The first pass of a bundle, which reads every file for its checksum, as the page hears it:
// events of {"sent","total","phase":"checking"}.
UploadProgress checking_progress_events(const EventSink& events) {
  if (!events) return {};
  return [&events](std::uint64_t read, std::uint64_t total) {
    events(kUploadProgressEvent,
           dump_json(ordered_json{{"sent", read}, {"total", total}, {"phase", "checking"}}));
  };
}

template <class T, class ToJson>
CallOutcome outcome(const Result<T>& result, ToJson to_json_fn) {
  if (!result) return error_outcome(result.error());
  return {true, dump_json(to_json_fn(*result))};
}

const std::string& text(const CommandCall& call, std::size_t at) {
  return std::get<std::string>(call.arguments[at]);
}
const std::vector<std::string>& texts(const CommandCall& call, std::size_t at) {
  return std::get<std::vector<std::string>>(call.arguments[at]);
}
std::uint16_t port(const CommandCall& call, std::size_t at) {
  return std::get<std::uint16_t>(call.arguments[at]);
}

constexpr auto null_json = [](const auto&) { return ordered_json(nullptr); };

CallOutcome run_auth_status(const CommandCall& call) {
  return outcome(auth_status(call.state), [](const auto& email) {
    return email ? ordered_json(*email) : ordered_json(nullptr);
  });
}

CallOutcome run_login(const CommandCall& call) {
  return outcome(login(call.state, call.env, text(call, 0), text(call, 1)),
                 [](const auto& email) { return ordered_json(email); });
}

CallOutcome run_list_shares(const CommandCall& call) {
  auto items = list_shares(call.state, call.env);
  if (!items) return error_outcome(items.error());
  return {true, share_list_json(*items)};
}

CallOutcome run_create_file_share(const CommandCall& call) {
  return outcome(create_file_share(call.state, call.env, text(call, 0),
                                   upload_progress_events(call.events), call.cancelled),
                 [](const auto& share) { return to_json(share); });
}

CallOutcome run_create_bundle_share(const CommandCall& call) {
  return outcome(
      create_bundle_share(call.state, call.env, texts(call, 0), upload_progress_events(call.events),
                          call.cancelled, checking_progress_events(call.events)),
      [](const BundleShare& bundle) {
        ordered_json json = to_json(bundle.share);
        json["left_out"] = bundle.left_out;
        return json;
      });
}

CallOutcome run_describe_paths(const CommandCall& call) {
  return outcome(describe_paths(texts(call, 0)), [](const auto& items) {
    ordered_json list = ordered_json::array();
    for (const PathItem& item : items)
      list.push_back(ordered_json{
          {"name", item.name},
          {"folder", item.folder},
          {"size", item.size},
          {"path", item.path},
          {"problem", item.problem ? ordered_json(*item.problem) : ordered_json(nullptr)},
          {"left_out", item.left_out}});
    return list;
  });
}

CallOutcome run_check_paths(const CommandCall& call) {
  return outcome(check_paths(texts(call, 0)), null_json);
}

CallOutcome run_discard_pasted_image(const CommandCall& call) {
  return outcome(discard_pasted_image(text(call, 0)), null_json);
}

CallOutcome run_start_tunnel(const CommandCall& call) {
  return outcome(start_tunnel(call.state, call.env, port(call, 0)),
                 [](const auto& info) { return to_json(info); });
}

CallOutcome run_stop_tunnel(const CommandCall& call) {
  return outcome(stop_tunnel(call.state), null_json);
}

CallOutcome run_tunnel_status(const CommandCall& call) {
  return outcome(tunnel_status(call.state),
                 [](const auto& info) { return info ? to_json(*info) : ordered_json(nullptr); });
}

CallOutcome run_tunnel_exit(const CommandCall& call) {
  return outcome(tunnel_exit(call.state), [](const auto& report) {
    return report ? to_json(report->info, report->exit) : ordered_json(nullptr);
  });
}

CallOutcome run_local_port_listening(const CommandCall& call) {
  return outcome(local_port_listening(port(call, 0)),
                 [](bool listening) { return ordered_json(listening); });
}

CallOutcome run_qr_code(const CommandCall& call) {
  return outcome(qr_code(text(call, 0)), [](const auto& svg) { return ordered_json(svg); });
}

using enum ArgumentKind;
constexpr ArgumentRule kLoginArguments[] = {{"email", kText}, {"password", kText}};
constexpr ArgumentRule kPathArgument[] = {{"path", kText}};
constexpr ArgumentRule kPathsArgument[] = {{"paths", kTextList}};
constexpr ArgumentRule kPortArgument[] = {{"port", kPort}};
constexpr ArgumentRule kOpenPortArgument[] = {{"port", kOpenPort}};
constexpr ArgumentRule kTextArgument[] = {{"text", kText}};

// The page's commands.
constexpr CommandEntry kCommands[] = {
    {"auth_status", {}, run_auth_status},
    {"login", kLoginArguments, run_login},
    {"list_shares", {}, run_list_shares},
    {"create_file_share", kPathArgument, run_create_file_share},
    {"create_bundle_share", kPathsArgument, run_create_bundle_share},
    {"describe_paths", kPathsArgument, run_describe_paths},
    {"check_paths", kPathsArgument, run_check_paths},
    {"discard_pasted_image", kPathArgument, run_discard_pasted_image},
    {"start_tunnel", kPortArgument, run_start_tunnel},
    {"stop_tunnel", {}, run_stop_tunnel},
    {"tunnel_status", {}, run_tunnel_status},
    {"tunnel_exit", {}, run_tunnel_exit},
    {"local_port_listening", kOpenPortArgument, run_local_port_listening},
    {"qr_code", kTextArgument, run_qr_code},
};

static_assert(std::ranges::all_of(kCommands, [](const CommandEntry& command) {
  return command.arguments.size() <= kMostArguments;
}));

}  // namespace

std::string tunnel_exit_json(const TunnelInfo& info, const CompanionExit& exit) {
  return dump_json(to_json(info, exit));
}

CallOutcome error_outcome(const std::string& text) { return {false, dump_json(json(text))}; }

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CallOutcome run_command(std::string_view name, std::string_view args_json, AppState& state,
                        const AppEnv& env, const EventSink& events,
                        const CallCancelled& cancelled) {
  const CommandEntry* command = find_command(name);
  if (!command) return error_outcome(command_not_found_text(name));
  CommandCall call{{}, state, env, events, cancelled};
  if (!command->arguments.empty()) {
    CallArgs args = read_call_args(args_json);
    Refusal refusal;
    for (std::size_t at = 0; at < command->arguments.size(); ++at) {
      auto value = take_argument(args, name, command->arguments[at], refusal);
      if (!value) return error_outcome(refusal.text);
      call.arguments[at] = std::move(*value);
    }
  }
  return command->run(call);
}
