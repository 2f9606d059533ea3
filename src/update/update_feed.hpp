#pragma once
// The update feed: a small JSON document naming the newest release, trusted only through a
// detached Ed25519 signature over its exact bytes made with the release key, whose public half is
// fixed at build time.
//
//   {"version": "0.1.1", "date": "2026-12-18",
//    "notes": {"zh": "...", "en": "..."},
//    "installer": {"url": "https://...", "size": 1234567, "sha256": "<64 hex digits>"}}
//
// The signature is published beside the feed, at the feed's address with ".sig" appended, as the
// 64 signature bytes in base64.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct UpdateFeed {
  std::string version;  // "MAJOR.MINOR.PATCH"
  std::string date;
  std::string notes_zh;
  std::string notes_en;
  std::string installer_url;
  std::uint64_t installer_size = 0;
  std::string installer_sha256;  // 64 lower-case hex digits
};

// The address of a feed's signature.
std::string feed_signature_url(std::string_view feed_url);

// The feed read from its bytes once `signature_base64` is a valid signature of exactly those bytes
// under `public_key_base64` (32 key bytes in base64). Nothing of an unsigned feed is read; a
// signed feed that lacks a field, or whose version, size or digest is malformed, is refused too.
std::expected<UpdateFeed, std::string> read_signed_feed(std::string_view feed_bytes,
                                                        std::string_view signature_base64,
                                                        std::string_view public_key_base64);

// Versions of the form MAJOR.MINOR.PATCH compared part by part as numbers; nothing when either is
// not of that form.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// Whether an installer may be downloaded from `url`: https only, except plain http to a loopback
// host where `allow_loopback_http` (development builds, whose service is on loopback too).
bool installer_address_allowed(std::string_view url, bool allow_loopback_http);
