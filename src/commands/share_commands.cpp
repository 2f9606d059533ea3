#include "commands/commands.hpp"

Result<std::vector<ShareItem>> list_shares(AppState&, const AppEnv&) {
  return fail("list_shares is not available yet");
}

Result<ShareDataInner> create_file_share(AppState&, const AppEnv&, const std::string&) {
  return fail("create_file_share is not available yet");
}
