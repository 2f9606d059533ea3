/*
 * Turns the raw bytes of a feed into an UpdateFeed, and holds the rules for versions and installer
 * addresses. read_signed_feed works in a fixed order: decode key and signature, verify the bytes,
 * parse them, then check the fields, so the JSON parser sees only bytes that the key has signed.
 * version_parts serves both that check and compare_versions, so a version accepted from a feed can
 * also be compared. All functions here work on their arguments alone and keep no state.
 */
#include "update/update_feed.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// Succeeds only when the text decodes to exactly `size` bytes. White space is skipped, so a line
// feed at the end of a signature file does no harm.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can report success after stopping at a foreign character;
  // comparing `end` with the end of the text catches that.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &written,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || written != size)
    return std::nullopt;
  return bytes;
}

std::optional<unsigned> version_part(std::string_view part) {
  unsigned value = 0;
  // Nine digits at most, so the largest part, 999999999, fits a 32-bit unsigned. "0" passes but
  // "01" does not, which leaves each number a single spelling.
  if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<std::array<unsigned, 3>> version_parts(std::string_view version) {
  std::array<unsigned, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = version.find('.');
    bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = version_part(version.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (!last) version.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_sha256_hex(const std::string& text) {
  // Upper-case digits are refused because the digest is later compared as text with lower-case
  // output.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::string feed_signature_url(std::string_view feed_url) { return std::string(feed_url) + ".sig"; }

std::expected<UpdateFeed, std::string> read_signed_feed(std::string_view feed_bytes,
                                                        std::string_view signature_base64,
                                                        std::string_view public_key_base64) {
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto key = from_base64(public_key_base64, crypto_sign_PUBLICKEYBYTES);
  if (!key) return std::unexpected("the update key is not a valid Ed25519 public key");
  auto signature = from_base64(signature_base64, crypto_sign_BYTES);
  if (!signature) return std::unexpected("the feed's signature is malformed");
  if (crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(feed_bytes.data()),
                                  feed_bytes.size(), key->data()) != 0)
    return std::unexpected("the feed's signature does not match the update key");

  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so is refused by the next line.
  auto document = nlohmann::json::parse(feed_bytes, nullptr, false);
  if (!document.is_object()) return std::unexpected("the feed is not a JSON object");
  UpdateFeed feed;
  // A missing key and a value of the wrong type both throw from the JSON library, so one handler
  // covers every field.
  try {
    feed.version = document.at("version").get<std::string>();
    feed.date = document.at("date").get<std::string>();
    const auto& notes = document.at("notes");
    feed.notes_zh = notes.at("zh").get<std::string>();
    feed.notes_en = notes.at("en").get<std::string>();
    const auto& installer = document.at("installer");
    feed.installer_url = installer.at("url").get<std::string>();
    // get would silently convert -1 or 1.5 to an unsigned number, so the type is tested first.
    if (!installer.at("size").is_number_unsigned())
      return std::unexpected("the feed's installer size is not a whole number");
    feed.installer_size = installer.at("size").get<std::uint64_t>();
    feed.installer_sha256 = installer.at("sha256").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("the feed lacks a field or has one of the wrong type");
  }
  if (!version_parts(feed.version)) return std::unexpected("the feed's version is malformed");
  if (feed.installer_size == 0) return std::unexpected("the feed's installer size is zero");
  if (!is_sha256_hex(feed.installer_sha256))
    return std::unexpected("the feed's installer digest is not a SHA-256 in hex");
  return feed;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto left = version_parts(a), right = version_parts(b);
  if (!left || !right) return std::nullopt;
  // Arrays compare from the first part on, as numbers: 0.10.0 is greater than 0.9.9 because 10 >
  // 9, where a text comparison would say the opposite.
  return *left <=> *right;
}

bool installer_address_allowed(std::string_view url, bool allow_loopback_http) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An "@" would put user information before the real host: in "localhost:1@other" the cut at ":"
  // below would yield "localhost" although the host is "other".
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (scheme == "https") return true;
  if (scheme != "http" || !allow_loopback_http) return false;
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is cut after its bracket: "[::1]:8080" gives
  // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}
