#pragma once
// Finding an update: at most once a day, the signed feed fetched through the same HTTP client and
// proxy rules as the service's requests (a plain GET: no token, no cookie, nothing about the user
// or the machine), and a newer release kept only when its installer may be fetched from where the
// feed says. Downloading it is checked against the signed feed's size and SHA-256.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update_system.hpp"
#include "service/http_exchange.hpp"
#include "update/update_feed.hpp"

// Where updates come from; fixed at build time. Either field empty: no checks at all.
struct UpdateSource {
  std::string feed_url;
  std::string public_key;  // Ed25519, 32 bytes in base64
  bool allow_loopback_http = false;
};

// The name of the file in the user's data folder that holds the time of the last check.
inline constexpr const char* kLastUpdateCheckFile = "last-update-check";

// Whether the program checks for updates at all: the source is complete and the machine's policy
// does not turn checks off.
bool update_checks_enabled(const UpdateSource& source, bool disabled_by_policy);

// Whether a check is due at `now` (seconds since the epoch) after one at `last`: none made, a
// day or more since, or a last check in the future (the clock was set back).
bool update_check_due(std::optional<std::int64_t> last, std::int64_t now);

// The time of the last check as recorded in `file`; nothing when there is none or it is unreadable.
std::optional<std::int64_t> read_last_update_check(const std::filesystem::path& file);
// Records a check at `now`; an error text when the file could not be written.
std::expected<void, std::string> record_update_check(const std::filesystem::path& file,
                                                     std::int64_t now);

// The feed's release when it is newer than `running_version` and its installer address is allowed;
// nothing when the feed offers nothing newer. An error text when the feed or its signature could
// not be fetched, the signature does not match, or the feed names an address it may not.
std::expected<std::optional<UpdateFeed>, std::string> find_update(const UpdateSource& source,
                                                                  std::string_view running_version,
                                                                  const HttpOptions& limits = {});

// Downloads the feed's installer into `folder` as zorv-desktop-<version>-setup.exe (its name never
// comes from the address) and keeps it only when it is what the feed announced; on any failure,
// the user's cancel included, nothing is left behind. `progress` gets the bytes received so far.
std::expected<std::filesystem::path, std::string> download_installer(
    const UpdateFeed& feed, const std::filesystem::path& folder,
    std::function<void(std::uint64_t received)> progress, std::function<bool()> cancelled,
    const HttpOptions& limits = {});

// Whether downloaded installer bytes are what the signed feed announced: its size, then its
// SHA-256.
std::expected<void, std::string> verify_installer_bytes(std::string_view bytes,
                                                        const UpdateFeed& feed);

// Whether a downloaded installer may run: Windows trusts its signature and its signer is the
// running program's. A program without a signature (a development build) has the feed's
// signature alone to go by, and runs any installer that passed the feed's checks; a program whose
// own signature Windows does not trust runs none.
std::expected<void, std::string> installer_signature_accepted(const FileSignature& program,
                                                              const FileSignature& installer);
