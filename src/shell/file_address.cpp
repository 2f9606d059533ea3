/*
 * Cuts a file address apart as text and puts it together again as a drive path or a network path.
 * The query, the fragment and the host are split off before percent decoding, so an escaped "?" or
 * "#" stays part of the file name. A part that cannot be read leaves no result at all.
 */
#include "shell/file_address.hpp"

#include <cctype>

#include "text/percent_decoding.hpp"
#include "text/utf8.hpp"

namespace {

// `prefix` has to be lower case, since only `text` is lowered.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t at = 0; at < prefix.size(); ++at)
    if (std::tolower(static_cast<unsigned char>(text[at])) != prefix[at]) return false;
  return true;
}

// The UTF-8 text an address's part stands for; nothing for a malformed escape, bytes that are no
// UTF-8, or a NUL.
std::optional<std::string> percent_decoded(std::string_view text) {
  auto bytes = percent_decoded_bytes(text);
  if (!bytes || !is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos)
    return std::nullopt;
  return bytes;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) &&
         (part[1] == ':' || part[1] == '|');
}

}  // namespace

bool is_file_address(std::string_view argument) {
  return starts_with_ignoring_case(argument, "file:");
}

std::optional<std::string> windows_path_of_file_address(std::string_view address) {
  if (!starts_with_ignoring_case(address, "file://")) return std::nullopt;
  std::string_view rest = address.substr(7);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  auto path = percent_decoded(rest.substr(slash + 1));
  if (!path) return std::nullopt;
  for (char& c : *path)
    if (c == '/') c = '\\';
  if (host.empty() || (host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) {
    if (!is_drive(std::string_view(*path).substr(0, 2)) || (path->size() > 2 && (*path)[2] != '\\'))
      return std::nullopt;
    (*path)[1] = ':';
    // A bare "C:" would mean the drive's current folder, so it becomes the root "C:\".
    if (path->size() == 2) path->push_back('\\');
    return path;
  }
  auto server = percent_decoded(host);
  if (!server || path->empty()) return std::nullopt;
  return "\\\\" + *server + "\\" + *path;
}
