// Pictures pasted to be shared: written to a file of the user's own until their share ends.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/commands.hpp"
#include "platform/files.hpp"
#include "platform/process_lock.hpp"
#include "platform/this_process.hpp"
#include "platform/user_folders.hpp"

namespace {

namespace fs = std::filesystem;

// Each running program keeps its pictures in a folder of its own, "pasted-<process id>", beside
// the lock file "pasted-<process id>.lock" that it holds while it runs: a later start (another
// window, or one that only hands its paths over) clears only the folders of programs that are gone.
constexpr std::string_view kFolderPrefix = "pasted-";
constexpr std::string_view kLockExtension = ".lock";
constexpr std::string_view kPastedPrefix = "截图-";
constexpr std::string_view kPastedExtension = ".png";

// Whether `name` is one this program gives a pasted picture.
bool is_pasted_image_name(const std::string& name) {
  return name.size() > kPastedPrefix.size() + kPastedExtension.size() &&
         name.starts_with(kPastedPrefix) && name.ends_with(kPastedExtension);
}

std::string own_folder_name() {
  return std::string(kFolderPrefix) + std::to_string(current_process_id());
}

// Removes the pictures in `folder` and then the folder, if nothing else is in it.
void remove_pictures_folder(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (is_pasted_image_name(path_to_utf8(it->path().filename()))) fs::remove(it->path(), ignored);
  }
  fs::remove(folder, error);  // only when empty
}

// This program's own folder for pasted pictures, made and locked at its first use; a failure is
// tried again at the next use.
std::expected<fs::path, std::string> own_pictures_folder() {
  static std::mutex lock;
  static std::optional<fs::path> made;
  static bool locked = false;  // the lock is taken once: a second take in this process would wait
  std::lock_guard guard(lock);
  if (made) return *made;
  auto temp = program_temp_folder();
  if (!temp) return std::unexpected(temp.error());
  fs::path folder = *temp / own_folder_name();
  if (!locked) {
    auto held = hold_lock_file(*temp / (own_folder_name() + std::string(kLockExtension)));
    if (!held) return std::unexpected(held.error());
    locked = true;
  }
  // A process gone long ago may have had this id: what it left is nobody's now.
  remove_pictures_folder(folder);
  if (auto created = create_folders(folder); !created) return std::unexpected(created.error());
  return *(made = folder);
}

}  // namespace

Result<std::string> save_pasted_image(std::string_view png) {
  auto folder = own_pictures_folder();
  if (!folder) return fail("cannot keep the pasted picture: " + folder.error());
  std::tm now = local_time(std::time(nullptr)).value_or(std::tm{});
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
  // Two pastes within a second get names of their own.
  std::filesystem::path path;
  for (int copy = 1;; ++copy) {
    std::string name = std::string(kPastedPrefix) + stamp +
                       (copy > 1 ? "-" + std::to_string(copy) : std::string()) +
                       std::string(kPastedExtension);
    path = *folder / path_from_utf8(name);
    std::error_code error;
    if (!std::filesystem::exists(path, error) || copy == 100) break;
  }
  if (auto written = replace_file_atomically(path, png); !written)
    return fail("cannot keep the pasted picture: " + written.error());
  return path_to_utf8(path);
}

Result<std::monostate> discard_pasted_image(const std::string& path) {
  auto folder = own_pictures_folder();
  if (!folder) return std::monostate{};
  std::filesystem::path file = path_from_utf8(path);
  // Only a picture this program pasted, in its own folder: a page's call never removes anything
  // else.
  std::error_code error;
  if (path_holds_nul(file) || !std::filesystem::equivalent(file.parent_path(), *folder, error) ||
      !is_pasted_image_name(path_to_utf8(file.filename())))
    return fail("not a pasted picture: " + path);
  std::filesystem::remove(file, error);
  if (error) return fail("cannot remove the pasted picture: " + error.message());
  return std::monostate{};
}

void remove_stale_pasted_images() {
  auto temp = program_temp_folder();
  if (!temp) return;
  std::string own = own_folder_name();
  std::vector<fs::path> stale_folders;
  std::error_code error;
  for (fs::directory_iterator it(*temp, error), end; !error && it != end; it.increment(error)) {
    std::string name = path_to_utf8(it->path().filename());
    std::error_code ignored;
    if (it->is_regular_file(ignored) && is_pasted_image_name(name)) {
      fs::remove(it->path(), ignored);  // left by a version that kept them all in one folder
    } else if (name.starts_with(kFolderPrefix) && !name.ends_with(kLockExtension) && name != own &&
               it->is_directory(ignored)) {
      stale_folders.push_back(it->path());
    }
  }
  for (const fs::path& folder : stale_folders) {
    fs::path lock = folder;
    lock += std::string(kLockExtension);
    if (remove_unheld_lock_file(lock)) remove_pictures_folder(folder);
  }
}
