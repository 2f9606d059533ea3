#pragma once
// What both shells use to answer page calls and to read the arguments of their own operations.
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.hpp"

// A JSON string for a text of the native side; ill-formed UTF-8 never throws (it is replaced).
std::string json_string(const std::string& text);

void reply_error(const ReplyFn& reply, const std::string& text);
void reply_null(const ReplyFn& reply);

// The string under `key` of an argument object; empty when absent or of another type.
std::string string_arg(const nlohmann::json& args, const char* key);
