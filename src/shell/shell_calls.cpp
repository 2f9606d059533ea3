#include "shell/shell_calls.hpp"

#include <cstdio>

#include "bridge/bridge.hpp"
#include "platform/end_process.hpp"

using nlohmann::json;

std::string json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply_error(const ReplyFn& reply, const std::string& text) { reply(false, json_string(text)); }

void reply_null(const ReplyFn& reply) { reply(true, "null"); }

std::string string_arg(const json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

void route_page_call(PageCall call, const CommandHandler& handler,
                     const ShellOperationRunner& run_operation) {
  if (call.name.starts_with("plugin:")) {
    ShellCallDecision decision = decide_shell_call(call.name);
    if (decision.kind == ShellCallDecision::Kind::kGranted)
      run_operation(decision.operation, json::parse(call.args_json, nullptr, false),
                    std::move(call.reply));
    else
      reply_error(call.reply, decision.refusal);
  } else if (!handler(call.name, call.args_json, call.reply, std::move(call.emit))) {
    reply_error(call.reply, command_not_found_text(call.name));
  }
}

void stop_with_failure(const std::string& description) {
  std::fprintf(stderr, "error while running Zorv desktop app: %s\n", description.c_str());
  end_process(kFailureStatus);
}
