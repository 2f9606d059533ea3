#pragma once
// The configuration file the companion program reads: the service's base URL and the access
// token. The program only ever writes it.
#include <expected>
#include <filesystem>
#include <string>

struct CliConfig {
  std::string base_url;
  std::string token;
};

// Where the file lives: ZORV_CONFIG, else XDG_CONFIG_HOME/zorv/config.json, else
// <home>/.config/zorv/config.json; the error is "cannot determine home dir".
std::expected<std::filesystem::path, std::string> cli_config_path();

// The file's exact bytes: four lines, two-space indent, no final newline.
std::string encode_cli_config(const CliConfig& config);

// Writes the file whole, creating missing folders. The error is a description such as
// "Permission denied (os error 13)" or "cannot determine home dir".
std::expected<void, std::string> write_cli_config(const std::string& base_url,
                                                  const std::string& token);
