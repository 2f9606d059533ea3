#include "commands/commands.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"
#include "service/upload_file_name.hpp"

namespace {

// The token of the last login, nothing when nobody has logged in, or "state lock poisoned".
Result<std::optional<std::string>> copy_token(AppState& state) {
  auto auth = state.auth.lock();
  if (!auth) return fail(auth.error());
  return (*auth)->token;
}

}  // namespace

Result<std::vector<ShareItem>> list_shares(AppState& state, const AppEnv& env) {
  auto token = copy_token(state);
  if (!token) return fail(token.error());
  if (!*token) return fail("not logged in");
  return request_share_list(env.service_base_url, **token);
}

Result<ShareDataInner> create_file_share(AppState& state, const AppEnv& env,
                                         const std::string& path, UploadProgress progress,
                                         UploadCancelled cancelled) {
  std::string file_name = upload_file_name(path, kNativePathStyle);
  // The file is opened and checked before the login is, so a bad path is reported first. Its
  // contents are streamed from disk during the upload rather than read into memory.
  auto file = InputFile::open(path_from_utf8(path));
  if (!file) return fail("cannot read file: " + file.error());

  auto token = copy_token(state);
  if (!token) return fail(token.error());
  if (!*token) return fail("请先登录后再分享文件");

  auto created = request_file_share(env.service_base_url, **token, file_name, *file, {},
                                    std::move(progress), std::move(cancelled));
  if (!created) return fail(std::move(created.error()));
  return std::move(created->share);
}
