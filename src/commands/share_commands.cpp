#include "archive/zip_bundle.hpp"
#include "commands/commands.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"
#include "service/upload_file_name.hpp"
#include "text/percent_decoding.hpp"
#include "text/utf8.hpp"

namespace {

// The token of the last login, nothing when nobody has logged in, or "state lock poisoned".
Result<std::optional<std::string>> copy_token(AppState& state) {
  auto auth = state.auth.lock();
  if (!auth) return fail(auth.error());
  return (*auth)->token;
}

// A folder, or a link to one: what the user chose is that folder.
bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The name `path` is shared under, by the upload's rule, with a name that is not UTF-8 made
// readable as the archive makes it.
std::string shared_name(const std::filesystem::path& path) {
  std::string last = readable_name(path_to_utf8(normal_item_path(path).filename()));
  return upload_file_name(last.empty() ? path_to_utf8(path) : last, kNativePathStyle);
}

// The archive's name: "<folder name>.zip" for one folder, else "<first item's name> 等 <N> 项.zip".
std::string bundle_file_name(const std::vector<std::filesystem::path>& items) {
  std::string first = shared_name(items.front());
  if (items.size() == 1 && is_folder(items.front())) return first + ".zip";
  return first + " 等 " + std::to_string(items.size()) + " 项.zip";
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
  std::filesystem::path native = path_from_utf8(path);
  if (path.starts_with("file://")) {  // a file whose path is not UTF-8
    auto named = path_from_page(path);
    if (!named) return fail(named.error());
    native = *named;
    file_name = shared_name(native);
  }
  // The file is opened and checked before the login is, so a bad path is reported first. Its
  // contents are streamed from disk during the upload rather than read into memory.
  auto file = InputFile::open(native);
  if (!file) return fail("cannot read file: " + file.error());

  auto token = copy_token(state);
  if (!token) return fail(token.error());
  if (!*token) return fail("请先登录后再分享文件");

  auto created = request_file_share(env.service_base_url, **token, file_name, *file, {},
                                    std::move(progress), std::move(cancelled));
  if (!created) return fail(std::move(created.error()));
  return std::move(created->share);
}

Result<BundleShare> create_bundle_share(AppState& state, const AppEnv& env,
                                        const std::vector<std::string>& paths,
                                        UploadProgress progress, UploadCancelled cancelled,
                                        UploadProgress checking) {
  if (paths.empty()) return fail("nothing to share");
  std::vector<std::filesystem::path> items;
  for (const std::string& path : paths) {
    auto item = path_from_page(path);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  // Every file is read once here for its checksum, so what cannot go in is told before the login
  // is looked at and before anything is sent.
  auto bundle = ZipBundle::make(items, checking, cancelled);
  if (!bundle) return fail(bundle.error());

  auto token = copy_token(state);
  if (!token) return fail(token.error());
  if (!*token) return fail("请先登录后再分享文件");

  auto created = request_file_share(env.service_base_url, **token, bundle_file_name(items), *bundle,
                                    {}, std::move(progress), std::move(cancelled));
  if (!created) return fail(std::move(created.error()));
  return BundleShare{std::move(created->share), bundle->left_out()};
}

Result<std::filesystem::path> path_from_page(const std::string& text) {
#ifndef _WIN32
  constexpr std::string_view kScheme = "file://";
  if (std::string_view(text).substr(0, kScheme.size()) == kScheme) {
    std::string_view rest = std::string_view(text).substr(kScheme.size());
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (slash == std::string_view::npos || (!host.empty() && host != "localhost"))
      return fail("not a local file: " + text);
    auto bytes = percent_decoded_bytes(rest.substr(slash));
    if (!bytes || bytes->find('\0') != std::string::npos) return fail("not a local file: " + text);
    return std::filesystem::path(*bytes);
  }
#endif
  return path_from_utf8(text);
}

namespace {

// Why `path` cannot be shared, or nothing: a file that opens for reading, or a folder whose
// walk finds nothing that refuses it.
std::optional<std::string> share_problem(const std::filesystem::path& path, PathItem& item) {
  if (item.folder) {
    auto plan = ZipBundle::plan({path});
    if (!plan) return plan.error();
    for (const BundlePlan::Part& part : plan->parts) {
      std::error_code error;
      if (part.is_folder) continue;
      std::uintmax_t size = std::filesystem::file_size(part.source, error);
      if (!error) item.size += size;
    }
    item.left_out = plan->left_out;
    return std::nullopt;
  }
  auto file = InputFile::open(path);
  if (!file) return "cannot read file: " + path_to_utf8(path) + ": " + file.error();
  item.size = file->size();
  return std::nullopt;
}

}  // namespace

Result<std::vector<PathItem>> describe_paths(const std::vector<std::string>& paths) {
  std::vector<PathItem> items;
  for (const std::string& text : paths) {
    PathItem item;
    auto native = path_from_page(text);
    if (!native) {
      item.name = upload_file_name(text, kNativePathStyle);
      item.path = text;
      item.problem = native.error();
    } else {
      std::filesystem::path path = normal_item_path(*native);
      item.name = shared_name(path);
      item.folder = is_folder(path);
      item.path = path_to_utf8(path);
      // A path that is not UTF-8 travels as its address, which names it exactly.
      if (!is_valid_utf8(item.path)) item.path = text;
      item.problem = share_problem(path, item);
    }
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::monostate> check_paths(const std::vector<std::string>& paths) {
  auto items = describe_paths(paths);
  if (!items) return fail(items.error());
  std::string first_problem;
  std::size_t problems = 0;
  for (const PathItem& item : *items)
    if (item.problem && problems++ == 0) first_problem = *item.problem;
  if (problems == 0) return std::monostate{};
  if (problems > 1)
    first_problem += " (and " + std::to_string(problems - 1) + " more that cannot be read)";
  return fail(first_problem);
}
