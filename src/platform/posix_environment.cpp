/*
 * Looks up an environment variable, treating an unset one and invalid UTF-8 alike as absent.
 */
#include <cstdlib>

#include "platform/environment.hpp"
#include "text/utf8.hpp"

std::optional<std::string> unicode_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}
