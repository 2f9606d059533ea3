#include "commands/commands.hpp"

// Replaced by the login work; present so the bridge links.
Result<std::optional<std::string>> auth_status(AppState& state) {
  auto auth = state.auth.lock();
  if (!auth) return fail(auth.error());
  return (*auth)->email;
}

Result<std::string> login(AppState&, const AppEnv&, const std::string&, const std::string&) {
  return fail("login is not available yet");
}
