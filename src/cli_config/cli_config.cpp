#include "cli_config/cli_config.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "platform/user_folders.hpp"

std::expected<std::filesystem::path, std::string> cli_config_path() {
  // A variable that is unset or not valid Unicode counts as unset.
  if (auto explicit_path = unicode_environment_variable("ZORV_CONFIG"))
    return path_from_utf8(*explicit_path);
  // Joining onto an empty folder adds no separator, so an empty XDG_CONFIG_HOME gives the
  // relative path zorv/config.json.
  if (auto config_home = unicode_environment_variable("XDG_CONFIG_HOME"))
    return path_from_utf8(*config_home) / "zorv" / "config.json";
  if (auto home = home_dir()) return *home / ".config" / "zorv" / "config.json";
  return std::unexpected<std::string>("cannot determine home dir");
}

std::string encode_cli_config(const CliConfig& config) {
  nlohmann::ordered_json object;
  object["base_url"] = config.base_url;
  object["token"] = config.token;
  // dump(2) gives the four-line form: two-space indent, LF, no final newline; control characters
  // as \b \t \n \f \r or lower-case \u00xx, non-ASCII as raw UTF-8, "/" unescaped. Ill-formed
  // UTF-8 (never sent by the service) becomes U+FFFD instead of failing the write.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> write_cli_config(const std::string& base_url,
                                                  const std::string& token) {
  // A login and a tunnel start may write at the same time; one write at a time keeps the
  // temporary files and renames from interleaving.
  static std::mutex writer;
  std::lock_guard hold(writer);

  auto path = cli_config_path();
  if (!path) return std::unexpected(path.error());
  if (std::filesystem::path folder = path->parent_path(); !folder.empty()) {
    if (auto created = create_folders(folder); !created) return created;
  }
  return replace_file_atomically(*path, encode_cli_config(CliConfig{base_url, token}));
}
