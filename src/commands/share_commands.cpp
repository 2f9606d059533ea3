#include "archive/zip_bundle.hpp"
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

// A folder given as itself, not a link to one (links to folders are never followed).
bool is_real_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

// The archive's name: "<folder name>.zip" for one folder, else "<first item's name> 等 <N> 项.zip".
std::string bundle_file_name(const std::vector<std::string>& paths) {
  std::string first = upload_file_name(paths.front(), kNativePathStyle);
  if (paths.size() == 1 && is_real_folder(path_from_utf8(paths.front()))) return first + ".zip";
  return first + " 等 " + std::to_string(paths.size()) + " 项.zip";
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

Result<ShareDataInner> create_bundle_share(AppState& state, const AppEnv& env,
                                           const std::vector<std::string>& paths,
                                           UploadProgress progress, UploadCancelled cancelled) {
  if (paths.empty()) return fail("nothing to share");
  std::vector<std::filesystem::path> items;
  for (const std::string& path : paths) items.push_back(path_from_utf8(path));
  // Every file is read once here for its checksum, so what cannot go in is told before the login
  // is looked at and before anything is sent.
  auto bundle = ZipBundle::make(items);
  if (!bundle) return fail(bundle.error());

  auto token = copy_token(state);
  if (!token) return fail(token.error());
  if (!*token) return fail("请先登录后再分享文件");

  auto created = request_file_share(env.service_base_url, **token, bundle_file_name(paths), *bundle,
                                    {}, std::move(progress), std::move(cancelled));
  if (!created) return fail(std::move(created.error()));
  return std::move(created->share);
}

namespace {

// The bytes of the files under `folder` that an archive of it holds: regular files and links to
// them, never through a link to a folder. What cannot be read counts nothing.
std::uint64_t folder_contents_size(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    fs::file_status status = fs::status(it->path(), status_error);  // a link: its target
    if (!status_error && fs::is_regular_file(status)) {
      std::uintmax_t size = fs::file_size(it->path(), status_error);
      if (!status_error) total += size;
    }
  }
  return total;
}

}  // namespace

Result<std::vector<PathItem>> describe_paths(const std::vector<std::string>& paths) {
  std::vector<PathItem> items;
  for (const std::string& path : paths) {
    std::filesystem::path native = path_from_utf8(path);
    PathItem item{upload_file_name(path, kNativePathStyle), is_real_folder(native), 0};
    std::error_code error;
    if (item.folder) {
      item.size = folder_contents_size(native);
    } else if (std::uintmax_t size = std::filesystem::file_size(native, error); !error) {
      item.size = size;
    }
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::monostate> check_paths(const std::vector<std::string>& paths) {
  std::string first_problem;
  std::size_t problems = 0;
  for (const std::string& path : paths) {
    std::filesystem::path native = path_from_utf8(path);
    std::string problem;
    std::error_code error;
    if (std::filesystem::is_directory(native, error)) {
      std::filesystem::directory_iterator listing(native, error);
      if (error) problem = "cannot read folder: " + path + ": " + os_error_text(error.value());
    } else if (auto file = InputFile::open(native); !file) {
      problem = "cannot read file: " + path + ": " + file.error();
    }
    if (!problem.empty() && problems++ == 0) first_problem = std::move(problem);
  }
  if (problems == 0) return std::monostate{};
  if (problems > 1)
    first_problem += " (and " + std::to_string(problems - 1) + " more that cannot be read)";
  return fail(first_problem);
}
