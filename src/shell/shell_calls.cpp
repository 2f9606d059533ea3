#include "shell/shell_calls.hpp"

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
