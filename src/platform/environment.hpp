#pragma once
#include <optional>
#include <string>

// The value of the environment variable `name` as UTF-8, or nothing when it is unset or its value
// is not valid Unicode (ill-formed UTF-8 on Linux, a lone surrogate on Windows).
std::optional<std::string> unicode_environment_variable(const char* name);
