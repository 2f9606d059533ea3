#include <mutex>

#include "cli_config/cli_config.hpp"
#include "commands/commands.hpp"
#include "log/log.hpp"
#include "service/service_client.hpp"

Result<std::optional<std::string>> auth_status(AppState& state) {
  auto auth = state.auth.lock();
  if (!auth) return fail(auth.error());
  return (*auth)->email;
}

Result<std::string> login(AppState& state, const AppEnv& env, const std::string& email,
                          const std::string& password) {
  auto answer = request_login(env.service_base_url, email, password);
  if (!answer) return fail(std::move(answer.error()));

  // Overlapping logins store their token and write the file one after the other, so the file
  // ends up with the token that stays in memory. The state lock itself is released before the
  // file is written.
  static std::mutex login_order;
  std::lock_guard in_order(login_order);
  {
    auto auth = state.auth.lock();
    if (!auth) return fail(auth.error());
    (*auth)->token = answer->token;
    (*auth)->email = email;
  }
  if (auto written = write_cli_config(env.service_base_url, answer->token); !written)
    log_warn("failed to write CLI config file: " + written.error());
  return email;
}
