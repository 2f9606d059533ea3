#pragma once
// What every command, and every lower operation whose failure reaches the user as text, yields:
// its value, or the text shown to the user.
#include <expected>
#include <string>

using CommandError = std::string;

template <class T>
using Result = std::expected<T, CommandError>;

inline std::unexpected<CommandError> fail(std::string text) {
  return std::unexpected<CommandError>(std::move(text));
}
