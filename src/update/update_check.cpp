/*
 * Decides whether an update check is due, asks the feed for a newer release and brings that
 * release's installer to disk. The functions share no state in memory: the time of the last check
 * lives in a small file, and the UpdateFeed that find_update returns is what download_installer
 * and verify_installer_bytes measure the download against. Failures come back as error texts, and
 * "nothing newer" is an empty optional rather than an error. The last function compares two
 * signatures already read and touches no file.
 */
#include "update/update_check.hpp"

#include <sodium.h>

#include <charconv>
#include <fstream>

namespace {

constexpr std::int64_t kSecondsBetweenChecks = 24 * 60 * 60;

// Gives lower-case digits, the form read_signed_feed demands of the feed's digest, so the two can
// be compared as plain text. The caller runs sodium_init first.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace

bool update_checks_enabled(const UpdateSource& source, bool disabled_by_policy) {
  return !disabled_by_policy && !source.feed_url.empty() && !source.public_key.empty();
}

bool update_check_due(std::optional<std::int64_t> last, std::int64_t now) {
  // With a last check at 1000, a check at 87399 is not due and one at 87400 is (86400 seconds
  // later). Without the middle test, a recorded time ahead of the clock would hold checks back
  // until a day after it.
  return !last || now < *last || now - *last >= kSecondsBetweenChecks;
}

std::optional<std::int64_t> read_last_update_check(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole line must be one number: "12x", or a value too large for 64 bits, counts as no
  // record, and update_check_due then answers yes.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

std::expected<void, std::string> record_update_check(const std::filesystem::path& file,
                                                     std::int64_t now) {
  // A failure here needs no report of its own: the file then cannot be opened and the write below
  // fails.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The flush brings out a write error, such as a full disk, while it can still be reported; the
  // destructor would swallow it.
  if (!(out << now << '\n') || !out.flush())
    return std::unexpected("cannot record the update check in " + file.string());
  return {};
}

std::expected<std::optional<UpdateFeed>, std::string> find_update(const UpdateSource& source,
                                                                  std::string_view running_version,
                                                                  const HttpOptions& limits) {
  HttpRequest request;
  request.url = source.feed_url;
  auto feed_bytes = exchange(request, limits);
  if (!feed_bytes) return std::unexpected("update feed: " + feed_bytes.error());
  request.url = feed_signature_url(source.feed_url);
  auto signature = exchange(request, limits);
  if (!signature) return std::unexpected("update feed signature: " + signature.error());
  // The signature covers the exact bytes received, so they are passed on untouched, and no field
  // is used before this succeeds.
  auto feed = read_signed_feed(*feed_bytes, *signature, source.public_key);
  if (!feed) return std::unexpected("update feed: " + feed.error());
  auto order = compare_versions(feed->version, running_version);
  // read_signed_feed has already checked the feed's version, so a failure here comes from
  // `running_version`.
  if (!order) return std::unexpected("update feed: versions cannot be compared");
  // An equal or older release ends here, before its installer address is looked at.
  if (*order != std::strong_ordering::greater) return std::optional<UpdateFeed>{};
  if (!installer_address_allowed(feed->installer_url, source.allow_loopback_http))
    return std::unexpected("update feed: the installer's address is not https");
  return std::optional<UpdateFeed>{std::move(*feed)};
}

std::expected<std::filesystem::path, std::string> download_installer(
    const UpdateFeed& feed, const std::filesystem::path& folder,
    std::function<void(std::uint64_t received)> progress, std::function<bool()> cancelled,
    const HttpOptions& limits) {
  // The request holds only a pointer to this, so it must outlive the exchange below.
  DownloadWatch watch{.limit = feed.installer_size,
                      .progress = std::move(progress),
                      .cancelled = std::move(cancelled)};
  HttpRequest request;
  request.url = feed.installer_url;
  request.download = &watch;
  auto bytes = exchange(request, limits);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked while still in memory, so bytes that fail never reach the disk.
  if (auto verified = verify_installer_bytes(*bytes, feed); !verified)
    return std::unexpected(verified.error());
  // A feed from read_signed_feed has a version of digits and dots only, so it cannot add a folder
  // to the path.
  std::filesystem::path file = folder / ("zorv-desktop-" + feed.version + "-setup.exe");
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  {
    // The inner block closes the stream before the removal below, since Windows does not normally
    // delete a file that is still open.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out.write(bytes->data(), static_cast<std::streamsize>(bytes->size())) && out.flush())
      return file;
  }
  std::filesystem::remove(file, ignored);
  return std::unexpected("cannot write the installer to " + file.string());
}

std::expected<void, std::string> verify_installer_bytes(std::string_view bytes,
                                                        const UpdateFeed& feed) {
  if (bytes.size() != feed.installer_size)
    return std::unexpected("the installer's size is not the feed's");
  // Calling this again is harmless: it returns 1 when the library is already started, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  if (sha256_hex(bytes) != feed.installer_sha256)
    return std::unexpected("the installer's SHA-256 is not the feed's");
  return {};
}

std::expected<void, std::string> installer_signature_accepted(const FileSignature& program,
                                                              const FileSignature& installer) {
  using State = FileSignature::State;
  // Returns before the installer's state is read, so for an unsigned program even an untrusted
  // installer signature is no obstacle.
  if (program.state == State::unsigned_file) return {};
  if (program.state == State::untrusted)
    return std::unexpected("the program's own signature is not trusted: " + program.problem);
  if (installer.state == State::unsigned_file)
    return std::unexpected("the installer is not signed");
  if (installer.state == State::untrusted)
    return std::unexpected("the installer's " + installer.problem);
  if (installer.signer != program.signer)
    return std::unexpected("the installer is signed by " + installer.signer + ", not by " +
                           program.signer);
  return {};
}
