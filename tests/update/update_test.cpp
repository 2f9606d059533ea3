// The update feed and check: signatures made by the release scripts accepted by the program and
// every tampering refused, the once-a-day rule, and the feed fetched from a loopback server.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "../support/loopback.hpp"
#include "../support/test_support.hpp"
#include "update/update_check.hpp"
#include "update/update_feed.hpp"

namespace {

// The macro is a string literal from the build, joined with the next literal by the compiler. The
// scripts therefore run from the source tree, whatever the working directory.
const std::string kScripts = ZORV_SOURCE_DIR "/scripts/";

std::string base64(const unsigned char* bytes, std::size_t size) {
  // The length from libsodium includes the terminating NUL: a 32-byte key needs 45 characters here
  // and ends up as 44 once the last one is removed.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// A key pair of the test's own, signing feeds the test writes.
struct TestKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  TestKey() {
    // sodium_init returns 1 when the library was set up earlier in the process, which is as good
    // as 0; a negative value means failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
  }
  std::string public_base64() const { return base64(public_key, sizeof public_key); }
  // Signs the exact bytes given. Dumping the JSON again with another layout would need a new
  // signature, so callers pass the same string here and to read_signed_feed.
  std::string sign(const std::string& bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key);
    return base64(signature, sizeof signature);
  }
};

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 bytes plus the NUL, 65 in all. sodium_bin2hex writes lower case,
  // which matters because the feed reader refuses an upper-case digest.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Size and digest are computed from `installer`, so the document is consistent as it stands and a
// test can spoil one field at a time.
nlohmann::json feed_document(const std::string& version, const std::string& url,
                             const std::string& installer) {
  return {
      {"version", version},
      {"date", "2026-12-18"},
      {"notes", {{"zh", "修复上传"}, {"en", "Upload fixes"}}},
      {"installer", {{"url", url}, {"size", installer.size()}, {"sha256", sha256_of(installer)}}}};
}

}  // namespace

TEST(UpdateFeed, FeedSignedByTheReleaseScriptsIsReadAndEveryTamperingRefused) {
  ScratchFolder scratch;
  const std::string installer = "MZ installer bytes \x01\x02";
  write_file_bytes(scratch / "setup.exe", installer);
  ASSERT_TRUE(run_tool(kScripts + "make-update-key.sh " + (scratch / "keys").string()).ok);
  ASSERT_TRUE(run_tool(kScripts + "sign-update-feed.sh --key " +
                       (scratch / "keys/update-key.pem").string() + " --installer " +
                       (scratch / "setup.exe").string() +
                       " --url https://dl.example.com/setup.exe --version 0.2.0 --notes-zh 修复 "
                       "--notes-en Fixes --date 2026-12-18 --out " +
                       (scratch / "out").string())
                  .ok);
  std::string feed_bytes = read_file_bytes(scratch / "out/feed.json");
  std::string signature = read_file_bytes(scratch / "out/feed.json.sig");
  std::string key = read_file_bytes(scratch / "keys/update-key.pub");

  auto feed = read_signed_feed(feed_bytes, signature, key);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "0.2.0");
  EXPECT_EQ(feed->date, "2026-12-18");
  EXPECT_EQ(feed->notes_zh, "修复");
  EXPECT_EQ(feed->notes_en, "Fixes");
  EXPECT_EQ(feed->installer_url, "https://dl.example.com/setup.exe");
  EXPECT_TRUE(verify_installer_bytes(installer, *feed));

  std::string changed_feed = feed_bytes;
  // Turns 0.2.0 into 9.2.0, which still reads as a proper version, so the refusal has to come from
  // the signature.
  changed_feed[changed_feed.find("0.2.0")] = '9';
  TestKey other;
  struct Case {
    const char* what;
    // Each case replaces one of the three inputs and keeps the other two as the scripts made them.
    // The added space would not change the parsed JSON, and a signature cut to 40 characters is
    // short of the 88 that 64 bytes take in base64.
    std::string feed, signature, key;
  } cases[] = {
      {"a changed feed", changed_feed, signature, key},
      {"a feed with a byte more", feed_bytes + " ", signature, key},
      {"another key's signature", feed_bytes, other.sign(feed_bytes), key},
      {"the signature checked under another key", feed_bytes, signature, other.public_base64()},
      {"a cut signature", feed_bytes, signature.substr(0, 40), key},
      {"no signature (an error page)", feed_bytes, "<html>Not Found</html>", key},
      {"a malformed key", feed_bytes, signature, "not-a-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read_signed_feed(c.feed, c.signature, c.key));
  }

  std::string changed_installer = installer;
  // Flips one bit, making the "i" of "installer" an "h". The size stays the same, so the digest is
  // what has to catch it.
  changed_installer[3] ^= 1;
  EXPECT_EQ(verify_installer_bytes(changed_installer, *feed).error(),
            "the installer's SHA-256 is not the feed's");
  // The added byte makes the digest wrong too, so this message shows that the size is compared
  // first.
  EXPECT_EQ(verify_installer_bytes(installer + "x", *feed).error(),
            "the installer's size is not the feed's");
}

TEST(UpdateFeed, ReleaseScriptsRefuseToWorkWithoutAKey) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "setup.exe", "MZ");
  // The empty option leaves `--key` out altogether; the second names a key file that does not
  // exist.
  for (std::string key_option : {std::string(), " --key " + (scratch / "missing.pem").string()}) {
    SCOPED_TRACE(key_option);
    EXPECT_FALSE(run_tool(kScripts + "sign-update-feed.sh" + key_option + " --installer " +
                          (scratch / "setup.exe").string() +
                          " --url https://x.example/s.exe --version 1.0.0 --out " +
                          (scratch / "out").string() + " 2>/dev/null")
                     .ok);
    EXPECT_FALSE(std::filesystem::exists(scratch / "out/feed.json"));
  }
  ASSERT_TRUE(run_tool(kScripts + "make-update-key.sh " + scratch.path().string()).ok);
  std::string first = read_file_bytes(scratch / "update-key.pem");
  // A second run must fail rather than replace the key, because feeds signed with a new key would
  // not verify under the old public one.
  EXPECT_FALSE(
      run_tool(kScripts + "make-update-key.sh " + scratch.path().string() + " 2>/dev/null").ok);
  EXPECT_EQ(read_file_bytes(scratch / "update-key.pem"), first);
  // Masked to the permission bits and compared for equality, so a mode with any right for group or
  // others fails too.
  EXPECT_EQ(std::filesystem::status(scratch / "update-key.pem").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(UpdateFeed, SignedFeedWithAMalformedFieldIsRefused) {
  TestKey key;
  auto good = feed_document("1.2.3", "https://dl.example.com/s.exe", "bytes");
  // Shows that the unchanged document is accepted, so the refusals below can be put down to the
  // one field altered.
  ASSERT_TRUE(read_signed_feed(good.dump(), key.sign(good.dump()), key.public_base64()));
  struct Case {
    const char* what;
    nlohmann::json::json_pointer field;
    nlohmann::json value;
  } cases[] = {
      {"two-part version", nlohmann::json::json_pointer("/version"), "1.2"},
      {"four-part version", nlohmann::json::json_pointer("/version"), "1.2.3.4"},
      {"leading zero", nlohmann::json::json_pointer("/version"), "1.02.3"},
      {"suffix", nlohmann::json::json_pointer("/version"), "1.2.3-beta"},
      {"numeric version", nlohmann::json::json_pointer("/version"), 123},
      {"negative size", nlohmann::json::json_pointer("/installer/size"), -5},
      {"fractional size", nlohmann::json::json_pointer("/installer/size"), 5.5},
      {"zero size", nlohmann::json::json_pointer("/installer/size"), 0},
      {"upper-case digest", nlohmann::json::json_pointer("/installer/sha256"),
       std::string(64, 'A')},
      {"short digest", nlohmann::json::json_pointer("/installer/sha256"), std::string(63, 'a')},
      {"no notes", nlohmann::json::json_pointer("/notes"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = good;
    // Overwrites the field and does not remove it, so the "no notes" case holds a null under that
    // name.
    document[c.field] = c.value;
    // Signed after the change, so the signature is valid and the refusal has to come from the
    // check of the field.
    std::string bytes = document.dump();
    EXPECT_FALSE(read_signed_feed(bytes, key.sign(bytes), key.public_base64()));
  }
  // Valid JSON with a valid signature, but an array where an object is needed.
  EXPECT_FALSE(read_signed_feed("[1]", key.sign("[1]"), key.public_base64()));
}

TEST(UpdateFeed, VersionsCompareAsNumbersPartByPart) {
  using std::strong_ordering;
  struct Case {
    const char *a, *b;
    // Empty when either text is not a version of three numbers.
    std::optional<strong_ordering> order;
  } cases[] = {
      {"0.1.1", "0.1.0", strong_ordering::greater},
      {"0.1.0", "0.1.0", strong_ordering::equal},
      {"0.1.10", "0.1.9", strong_ordering::greater},
      {"0.9.0", "1.0.0", strong_ordering::less},
      {"2.0.0", "10.0.0", strong_ordering::less},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.0.", "1.0.0", std::nullopt},
      {"1..0", "1.0.0", std::nullopt},
      {"v1.0.0", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  // Compared as text, 0.1.10 would sort before 0.1.9 and 10.0.0 before 2.0.0; as numbers, 10 is
  // greater than 9 and than 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(UpdateFeed, InstallerComesOnlyOverHttpsExceptLoopbackInDevelopment) {
  struct Case {
    const char* url;
    bool release, development;
  } cases[] = {
      {"https://dl.example.com/setup.exe", true, true},
      {"http://dl.example.com/setup.exe", false, false},
      {"http://127.0.0.1:8080/setup.exe", false, true},
      {"http://localhost/setup.exe", false, true},
      {"http://[::1]:9/setup.exe", false, true},
      {"http://127.0.0.1.evil.example/setup.exe", false, false},
      {"http://localhost@evil.example/setup.exe", false, false},
      {"https://user@dl.example.com/setup.exe", false, false},
      {"ftp://dl.example.com/setup.exe", false, false},
      {"file:///C:/setup.exe", false, false},
      {"setup.exe", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(installer_address_allowed(c.url, false), c.release);
    EXPECT_EQ(installer_address_allowed(c.url, true), c.development);
  }
}

TEST(UpdateCheck, AtMostOnceADayAndOnlyWhenConfiguredAndAllowed) {
  constexpr std::int64_t day = 24 * 60 * 60, now = 1'800'000'000;
  EXPECT_TRUE(update_check_due(std::nullopt, now));
  // 86399 seconds after the last check is one too few; the next line shows that exactly 86400 is
  // enough.
  EXPECT_FALSE(update_check_due(now - day + 1, now));
  EXPECT_TRUE(update_check_due(now - day, now));
  EXPECT_TRUE(update_check_due(now + 60, now));  // the clock was set back

  ScratchFolder scratch;
  // The "data" folder does not exist yet, so recording the check has to create it.
  auto file = scratch / "data/last-update-check";
  EXPECT_EQ(read_last_update_check(file), std::nullopt);
  ASSERT_TRUE(record_update_check(file, now));
  EXPECT_EQ(read_last_update_check(file), now);
  write_file_bytes(file, "garbage\n");
  // Unreadable contents count as no check at all, which makes the next one due instead of blocking
  // it for good.
  EXPECT_EQ(read_last_update_check(file), std::nullopt);

  UpdateSource complete;
  complete.feed_url = "https://u.example/feed.json";
  complete.public_key = "k";
  EXPECT_TRUE(update_checks_enabled(complete, false));
  // The second argument turns the checks off even though the source is complete.
  EXPECT_FALSE(update_checks_enabled(complete, true));
  UpdateSource without_key = complete, without_feed = complete;
  without_key.public_key.clear();
  without_feed.feed_url.clear();
  EXPECT_FALSE(update_checks_enabled(without_key, false));
  EXPECT_FALSE(update_checks_enabled(without_feed, false));
}

TEST(UpdateCheck, FeedFromALoopbackServerOffersOnlyANewerAllowedRelease) {
  TestKey key;
  LoopbackHttpServer server;
  // Guards the variables below, which the server's thread reads or fills while the test changes
  // them between calls.
  std::mutex mutex;
  std::string feed, signature;
  int signature_status = 200;
  std::vector<httplib::Headers> seen;
  // One handler answers for both the feed and its signature; the ending of the path tells them
  // apart.
  server.server.Get(
      R"(/feed\.json(\.sig)?)", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard hold(mutex);
        seen.push_back(request.headers);
        bool is_signature = request.path.ends_with(".sig");
        response.status = is_signature ? signature_status : 200;
        response.set_content(is_signature ? signature : feed, "application/octet-stream");
      });
  server.start();
  // Replaces the document and its signature under one lock, so a request cannot meet a new feed
  // with an old signature in between.
  auto publish = [&](const nlohmann::json& document) {
    std::lock_guard hold(mutex);
    feed = document.dump();
    signature = key.sign(feed);
  };
  UpdateSource source;
  source.feed_url = server.base_url() + "/feed.json";
  source.public_key = key.public_base64();

  publish(feed_document("0.1.1", "https://dl.example.com/s.exe", "bytes"));
  auto found = find_update(source, "0.1.0");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.1");
  for (const auto& headers : seen) {
    EXPECT_FALSE(headers.contains("Authorization"));
    EXPECT_FALSE(headers.contains("Cookie"));
  }

  // The same or an older release is no error: the call succeeds with an empty optional, unlike the
  // refusals further down.
  for (const char* running : {"0.1.1", "0.2.0"}) {
    auto none = find_update(source, running);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << running;
  }

  // The signature is good and the version newer, so the plain http address of the installer is
  // what causes the refusal.
  publish(feed_document("0.1.1", "http://dl.example.com/s.exe", "bytes"));
  EXPECT_FALSE(find_update(source, "0.1.0"));
  publish(feed_document("0.1.1", server.base_url() + "/s.exe", "bytes"));
  EXPECT_FALSE(find_update(source, "0.1.0"));
  // The same published feed, refused a moment ago, is now accepted, so the flag alone makes the
  // difference.
  source.allow_loopback_http = true;
  EXPECT_TRUE(find_update(source, "0.1.0"));

  {
    // This feed was accepted just before, so the failure below comes from the missing signature.
    std::lock_guard hold(mutex);
    signature_status = 404;
    signature = "not found";
  }
  EXPECT_FALSE(find_update(source, "0.1.0"));
  // Connecting to port 1, where no server is expected, stands for an update host that cannot be
  // reached.
  source.feed_url = "http://127.0.0.1:1/feed.json";
  EXPECT_FALSE(find_update(source, "0.1.0"));
}

TEST(UpdateCheck, InstallerIsKeptOnlyWhenItIsWhatTheFeedAnnounced) {
  TestKey key;
  const std::string installer(300 * 1024, 'I');
  LoopbackHttpServer server;
  std::atomic<int> served_status{200};
  // Switches that the test thread sets and the handler reads on the server's thread, hence atomic.
  std::atomic<bool> serve_more{false}, serve_changed{false}, serve_slowly{false};
  server.server.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& response) {
    response.status = served_status;
    std::string body = installer;
    if (serve_more) body += "extra";
    if (serve_changed) body[1000] = 'J';
    if (!serve_slowly) return response.set_content(body, "application/octet-stream");
    // The body is captured by value because the pieces are asked for after this handler has
    // returned. At 4096 bytes every 20 ms, the 307200 bytes take 75 pieces and about 1.5 s, enough
    // time to cancel halfway.
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    return sink.write(
                                        body.data() + offset,
                                        std::min<std::size_t>(4096, body.size() - offset));
                                  });
  });
  server.start();
  // Filled in by hand, as this test is about the download and needs no signed feed.
  UpdateFeed announced;
  announced.version = "0.2.0";
  announced.installer_url = server.base_url() + "/setup.exe";
  announced.installer_size = installer.size();
  announced.installer_sha256 = sha256_of(installer);
  ScratchFolder scratch;
  auto folder = scratch / "downloads";
  // Accepts a folder that was never created or is empty, so a partial file left after a refusal
  // fails the check.
  auto nothing_left = [&] {
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  };

  std::vector<std::uint64_t> progress;
  auto kept = download_installer(announced, folder,
                                 [&](std::uint64_t received) { progress.push_back(received); }, {});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->filename(), "zorv-desktop-0.2.0-setup.exe");
  EXPECT_EQ(read_file_bytes(*kept), installer);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), installer.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Removed so that `nothing_left` speaks for the refused downloads that follow.
  std::filesystem::remove(*kept);

  // The changed byte keeps the size and must be caught by the digest, whereas the five extra bytes
  // are caught by the announced size.
  struct Case {
    const char* what;
    std::atomic<bool>* flag;
    int status;
    std::string error;
  } cases[] = {
      {"one byte changed", &serve_changed, 200, "the installer's SHA-256 is not the feed's"},
      {"more than announced", &serve_more, 200, "larger than announced"},
      {"not found", nullptr, 404, "answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.flag) *c.flag = true;
    served_status = c.status;
    auto refused = download_installer(announced, folder, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    EXPECT_TRUE(nothing_left());
    // Switched back so that the next case is refused for its own reason.
    if (c.flag) *c.flag = false;
    served_status = 200;
  }

  serve_slowly = true;
  std::atomic<bool> stop{false};
  // The progress callback raises `stop` once bytes have arrived and the last callback hands it
  // back, so the download is given up after it has begun.
  auto cancelled = download_installer(
      announced, folder, [&](std::uint64_t received) { stop = received > 0; },
      [&] { return stop.load(); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kDownloadCancelledText);
  EXPECT_TRUE(nothing_left());
}

TEST(UpdateCheck, InstallerRunsOnlyUnderTheProgramsOwnSigner) {
  using State = FileSignature::State;
  const FileSignature unsigned_file{}, ours{State::trusted, "CN=Zorv, O=Zorv", ""},
      theirs{State::trusted, "CN=Other, O=Other", ""},
      untrusted{State::untrusted, "", "the signature is not trusted (0x800B0109)"};
  // An unsigned program is a development build and takes an installer with or without a signature.
  // A signed one wants a trusted signature with its own subject, and a program whose own signature
  // is not trusted accepts none.
  struct Case {
    const char* what;
    const FileSignature &program, &installer;
    bool accepted;
  } cases[] = {
      {"same signer", ours, ours, true},
      {"another signer", ours, theirs, false},
      {"unsigned installer", ours, unsigned_file, false},
      {"untrusted installer", ours, untrusted, false},
      {"development build: the feed alone", unsigned_file, unsigned_file, true},
      {"development build, signed installer", unsigned_file, theirs, true},
      {"program's own signature untrusted", untrusted, ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(installer_signature_accepted(c.program, c.installer).has_value(), c.accepted);
  }
}
