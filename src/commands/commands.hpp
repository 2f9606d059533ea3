#pragma once
// The commands the page can call. Each is one blocking function that returns its value or
// the error text for the page; the shell runs each call on a worker thread of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "service/http_exchange.hpp"
#include "service/records.hpp"
#include "state/app_state.hpp"

// What the running program supplies to commands besides the shared state.
struct AppEnv {
  std::string service_base_url;  // SERVICE_BASE_URL in the program; a loopback server in tests
  // The folder holding the executable, or the reason it could not be found.
  std::expected<std::filesystem::path, std::string> resource_dir;
  std::chrono::milliseconds tunnel_url_deadline{15000};
  // Told, from whatever thread noticed it, when the recorded tunnel's companion has ended by
  // itself (not through stop_tunnel); may be empty.
  std::function<void(const TunnelInfo&, const CompanionExit&)> tunnel_exited{};
};

// The recorded tunnel and how its companion ended by itself.
struct TunnelExitReport {
  TunnelInfo info;
  CompanionExit exit;
};

Result<std::optional<std::string>> auth_status(AppState& state);
Result<std::string> login(AppState& state, const AppEnv& env, const std::string& email,
                          const std::string& password);
Result<std::vector<ShareItem>> list_shares(AppState& state, const AppEnv& env);
// `progress` (may be empty) hears how much of the file has gone out while it is sent; once
// `cancelled` (may be empty) answers true before the last byte is out, the upload stops and the
// call fails with "upload cancelled".
Result<ShareDataInner> create_file_share(AppState& state, const AppEnv& env,
                                         const std::string& path, UploadProgress progress = {},
                                         UploadCancelled cancelled = {});
// Several files and folders as one ZIP share, the archive made as it is sent (archive/zip_bundle):
// one folder goes up as "<folder name>.zip", anything else as "<first item's name> 等 <N> 项.zip".
// What cannot go in fails the call before anything is sent; `checking` (may be empty) hears the
// first pass, which reads every file once for its checksum, and `cancelled` stops that pass too;
// progress, cancel and the other errors are those of create_file_share. The result tells how many
// entries inside folders were left out on purpose (links leading nowhere or outside, sockets,
// pipes, devices).
struct BundleShare {
  ShareDataInner share;
  std::size_t left_out = 0;
};
Result<BundleShare> create_bundle_share(AppState& state, const AppEnv& env,
                                        const std::vector<std::string>& paths,
                                        UploadProgress progress = {},
                                        UploadCancelled cancelled = {},
                                        UploadProgress checking = {});
// The path a page's text names: a path as UTF-8, or a local file's address ("file:///...",
// percent-escaped bytes, which is how a path that is not UTF-8 reaches the page). An address of
// another machine fails with "not a local file: <address>".
Result<std::filesystem::path> path_from_page(const std::string& text);
// What the page needs to know of paths handed to it from outside (a drop, a paste, a later
// start) before it shares them: each one's name as it would be uploaded, whether it is a folder
// (a link to one counts as one), the bytes it holds (a folder: its files', as an archive of it
// would hold them), how many entries inside a folder would be left out, the path to share it
// by (absolute, normalised), and why it cannot be shared (null when it can): "cannot read file:
// <path>: <reason>", "cannot read folder: <path>: <reason>" or "not a local file: <address>".
struct PathItem {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::string path;
  std::optional<std::string> problem;
  std::size_t left_out = 0;
};
Result<std::vector<PathItem>> describe_paths(const std::vector<std::string>& paths);
// Whether each of `paths`, handed to the program from outside, can be shared, as describe_paths
// judges it. The error names the first that cannot, followed by " (and N more that cannot be
// read)" when there are more.
Result<std::monostate> check_paths(const std::vector<std::string>& paths);
// A picture pasted from the clipboard (PNG bytes) as a file only the user can read, named
// "截图-YYYYMMDD-HHMMSS.png" (local time) in the program's temporary folder; its UTF-8 path.
Result<std::string> save_pasted_image(std::string_view png);
// Removes a pasted picture once its share has ended (uploaded, failed, cancelled or cleared). Any
// other path is refused and left alone.
Result<std::monostate> discard_pasted_image(const std::string& path);
// Once this process is the one that runs the window: the pasted pictures of programs that are gone
// (a running program's, another window's included, are left alone).
void remove_stale_pasted_images();
Result<TunnelInfo> start_tunnel(AppState& state, const AppEnv& env, std::uint16_t port);
Result<std::optional<TunnelInfo>> tunnel_status(AppState& state);
Result<std::monostate> stop_tunnel(AppState& state);
// How the recorded tunnel's companion ended, when it ended by itself; nothing while it runs, when
// no tunnel is recorded, or when it could not be watched.
Result<std::optional<TunnelExitReport>> tunnel_exit(AppState& state);
// Whether a program on this machine accepts TCP connections on `port` (127.0.0.1 or ::1, within
// a second, closed at once without a byte sent). A closed port is an answer, never an error.
Result<bool> local_port_listening(std::uint16_t port);
// `text` (a share's link) as a QR code in an SVG document: qr_code_svg (qr/qr_code.hpp).
Result<std::string> qr_code(const std::string& text);
