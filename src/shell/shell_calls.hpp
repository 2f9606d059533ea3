#pragma once
// What every backend uses to route and answer page calls, and to read the arguments of its own
// operations.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/permissions.hpp"
#include "shell/shell.hpp"

// A JSON string for a text of the native side; ill-formed UTF-8 never throws (it is replaced).
std::string json_string(const std::string& text);

void reply_error(const ReplyFn& reply, const std::string& text);
void reply_null(const ReplyFn& reply);

// The string under `key` of an argument object; empty when absent or of another type.
std::string string_arg(const nlohmann::json& args, const char* key);

// A page call as its backend received it: the name, the arguments as JSON text, how to answer it
// and how to send the events of this call.
struct PageCall {
  std::string name;
  std::string args_json;
  ReplyFn reply;
  EmitFn emit;
};

// The backend's part of a page call: runs one of the shell's own operations that the window's
// permissions grant. `args` is the call's argument object (discarded JSON when it is none).
using ShellOperationRunner =
    std::function<void(ShellOperation operation, const nlohmann::json& args, ReplyFn reply)>;

// Routes a page call: a "plugin:" name goes through the window's permissions to the shell's own
// operation or is refused; any other name goes to the program's commands; a name neither knows
// fails with "Command <name> not found".
void route_page_call(PageCall call, const CommandHandler& handler,
                     const ShellOperationRunner& run_operation);
