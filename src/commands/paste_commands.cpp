// Pictures pasted to be shared: written to a file of the user's own until their share ends.
#include <chrono>
#include <cstdio>

#include "commands/commands.hpp"
#include "platform/files.hpp"
#include "platform/temp_folder.hpp"

namespace {

constexpr std::string_view kPastedPrefix = "截图-";
constexpr std::string_view kPastedExtension = ".png";

// Whether `name` is one this program gives a pasted picture.
bool is_pasted_image_name(const std::string& name) {
  return name.size() > kPastedPrefix.size() + kPastedExtension.size() &&
         name.starts_with(kPastedPrefix) && name.ends_with(kPastedExtension);
}

}  // namespace

Result<std::string> save_pasted_image(std::string_view png) {
  auto folder = program_temp_folder();
  if (!folder) return fail("cannot keep the pasted picture: " + folder.error());
  std::tm now = local_time(std::time(nullptr));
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
  auto folder = program_temp_folder();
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
  auto folder = program_temp_folder();
  if (!folder) return;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && is_pasted_image_name(path_to_utf8(it->path().filename())))
      std::filesystem::remove(it->path(), ignored);
  }
}
