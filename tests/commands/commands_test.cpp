// The login and share commands end to end: against the development service for the real flows,
// and against a scripted service where an answer must be exact or a request must not be sent.
#include "commands/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "bridge/bridge.hpp"
#include "cli_config/cli_config.hpp"
#include "dev_service_process.hpp"
#include "lock_faults.hpp"
#include "log/log.hpp"
#include "platform/process_lock.hpp"
#include "scripted_service.hpp"
#include "test_support.hpp"

namespace {

std::optional<std::string> stored_token(AppState& state) { return (*state.auth.lock())->token; }

// Collects warning records for one scope.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    set_log_sink([this](LogLevel, std::string_view message) { records.emplace_back(message); },
                 LogLevel::Warn);
  }
  ~CapturedWarnings() { set_log_sink({}, LogLevel::Off); }
  std::vector<std::string> records;
};

class CommandsWithDevService : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  std::filesystem::path config_file = scratch / "config/zorv/config.json";
  std::unique_ptr<DevServiceProcess> service =
      std::make_unique<DevServiceProcess>((scratch / "service").string());
  AppState state;
  AppEnv env{service->base_url(), std::unexpected(std::string("no resources in these tests"))};

  void SetUp() override { env_vars.set("ZORV_CONFIG", config_file.string()); }

  std::filesystem::path file_with(const std::string& name, const std::string& contents) {
    auto path = scratch / name;
    write_file_bytes(path, contents);
    return path;
  }
};

TEST_F(CommandsWithDevService, AuthStatusIsNullBeforeAnyLoginWhateverTheFileHolds) {
  std::filesystem::create_directories(config_file.parent_path());
  write_file_bytes(config_file,
                   encode_cli_config({env.service_base_url, "token-from-an-earlier-run"}));
  auto status = auth_status(state);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, std::nullopt);
}

TEST_F(CommandsWithDevService, LoginStoresEmailAndTokenAndWritesTheConfigFile) {
  auto email = login(state, env, "demo@zorv.dev", "demo1234");
  ASSERT_TRUE(email) << email.error();
  EXPECT_EQ(*email, "demo@zorv.dev");
  EXPECT_EQ(auth_status(state).value(), "demo@zorv.dev");
  auto token = stored_token(state);
  ASSERT_TRUE(token);
  EXPECT_EQ(read_file_bytes(config_file), encode_cli_config({env.service_base_url, *token}));
}

TEST_F(CommandsWithDevService, FailedLoginLeavesEarlierLoginAndFileInPlace) {
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));
  auto token = stored_token(state);
  std::string file = read_file_bytes(config_file);

  auto refused = login(state, env, "alice@zorv.dev", "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "邮箱或密码错误");
  EXPECT_EQ(auth_status(state).value(), "demo@zorv.dev");
  EXPECT_EQ(stored_token(state), token);
  EXPECT_EQ(read_file_bytes(config_file), file);
}

TEST_F(CommandsWithDevService, UploadsAreListedInCreationOrderAndServedAtTheirUrl) {
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));
  auto empty = list_shares(state, env);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  std::vector<ShareItem> created;
  std::string binary("a\0b\r\n\xff", 6);
  for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>>{
           {"first.txt", "one"}, {"second.bin", binary}, {"empty", ""}}) {
    auto share = create_file_share(state, env, file_with(name, contents).string());
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(share->kind, "file");
    EXPECT_TRUE(share->url.ends_with("/s/" + share->code)) << share->url;
    created.push_back(*share);

    httplib::Client download(env.service_base_url);
    auto served = download.Get(share->url.substr(env.service_base_url.size()));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, contents);
  }
  EXPECT_EQ(list_shares(state, env).value(), created);
}

TEST_F(CommandsWithDevService, SecondLoginReplacesBothAndShareCallsUseTheNewToken) {
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));
  ASSERT_TRUE(create_file_share(state, env, file_with("demo.txt", "d").string()));
  ASSERT_EQ(list_shares(state, env).value().size(), 1u);

  ASSERT_TRUE(login(state, env, "alice@zorv.dev", "alice1234"));
  EXPECT_EQ(auth_status(state).value(), "alice@zorv.dev");
  EXPECT_TRUE(list_shares(state, env).value().empty());
  EXPECT_EQ(read_file_bytes(config_file),
            encode_cli_config({env.service_base_url, *stored_token(state)}));
}

TEST_F(CommandsWithDevService, LoginSucceedsWhenTheConfigFileCannotBeWritten) {
  std::filesystem::create_directories(config_file);  // a folder in the way
  CapturedWarnings warnings;
  auto email = login(state, env, "demo@zorv.dev", "demo1234");
  ASSERT_TRUE(email) << email.error();
  EXPECT_EQ(auth_status(state).value(), "demo@zorv.dev");
  EXPECT_TRUE(list_shares(state, env));
  EXPECT_EQ(warnings.records, std::vector<std::string>{
                                  "failed to write CLI config file: Is a directory (os error 21)"});
}

TEST_F(CommandsWithDevService, ServiceRefusesAnUnknownToken) {
  (*state.auth.lock())->token = "not-a-token";
  EXPECT_EQ(list_shares(state, env).error(), "未登录或登录已过期");
  EXPECT_EQ(create_file_share(state, env, file_with("x", "x").string()).error(),
            "未登录或登录已过期");
}

TEST_F(CommandsWithDevService, SharesAndTokensOutliveARestartOfTheService) {
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));
  auto share = create_file_share(state, env, file_with("kept.txt", "kept").string());
  ASSERT_TRUE(share);
  service.reset();
  service = std::make_unique<DevServiceProcess>((scratch / "service").string());
  env.service_base_url = service->base_url();
  auto listed = list_shares(state, env);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().code, share->code);
}

// What the recipient gets of a share of several items: one ZIP under the name that tells what it
// holds, which Python's own ZIP reader unpacks into exactly the tree that was given.
TEST_F(CommandsWithDevService, SeveralItemsAreSharedAsOneZipThatUnpacksToWhatWasGiven) {
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));
  auto folder = scratch / "报告 2026";
  std::filesystem::create_directories(folder / "图片" / "空");
  write_file_bytes(folder / "a.txt", "alpha");
  write_file_bytes(folder / "图片" / "b.bin", std::string("b\0\xff", 3));
  auto single = file_with("single.txt", "one");
  auto other = file_with("two words.md", "two");

  struct {
    std::vector<std::filesystem::path> items;
    std::string file_name;
  } cases[] = {
      {{folder}, "报告 2026.zip"},
      {{single, folder, other}, "single.txt 等 3 项.zip"},
      {{single}, "single.txt 等 1 项.zip"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& item : c.items) paths.push_back(item.string());
    std::uint64_t last_sent = 0, total = 0;
    auto share = create_bundle_share(state, env, paths, [&](std::uint64_t sent, std::uint64_t of) {
      last_sent = sent;
      total = of;
    });
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(share->share.kind, "file");
    EXPECT_EQ(share->left_out, 0u);

    httplib::Client download(env.service_base_url);
    auto served = download.Get(share->share.url.substr(env.service_base_url.size()));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + c.file_name + "\"");
    EXPECT_EQ(last_sent, served->body.size());
    EXPECT_EQ(total, served->body.size());

    auto archive = scratch / "received.zip";
    auto unpacked = scratch / "unpacked";
    std::filesystem::remove_all(unpacked);
    write_file_bytes(archive, served->body);
    std::string unzip =
        "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
        archive.string() + "' '" + unpacked.string() + "'";
    ASSERT_EQ(std::system(unzip.c_str()), 0);
    for (const auto& item : c.items) {
      auto copy = unpacked / item.filename();
      if (std::filesystem::is_directory(item)) {
        EXPECT_EQ(read_file_bytes(copy / "a.txt"), "alpha");
        EXPECT_EQ(read_file_bytes(copy / "图片" / "b.bin"), std::string("b\0\xff", 3));
        EXPECT_TRUE(std::filesystem::is_directory(copy / "图片" / "空"));
      } else {
        EXPECT_EQ(read_file_bytes(copy), read_file_bytes(item));
      }
    }
  }
}

// ---- exact answers and requests that must not be sent ----

class CommandsWithScriptedService : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  ScriptedService service;
  AppState state;
  AppEnv env{service.base_url(), std::unexpected(std::string("no resources in these tests"))};
  std::filesystem::path config_file = scratch / "config.json";
  std::filesystem::path readable_file = scratch / "readable.txt";

  void SetUp() override {
    env_vars.set("ZORV_CONFIG", config_file.string());
    write_file_bytes(readable_file, "contents");
  }
};

// What the page receives for a listing: the service's items in its order, each with exactly its
// code, URL and kind, every string escaped as JSON wants whatever it holds.
TEST_F(CommandsWithScriptedService, ListingReachesThePageAsJsonTextWithEveryStringEscaped) {
  (*state.auth.lock())->token = "t";
  service.answer_with(200, R"({"success":true,"data":[
      {"code":"a\"b\\c","url":"https://s/\u4e2d\n\t","kind":"file","size":1},
      {"\u0063ode":"plain 中","kind":"k","url":"u\u0001"}]})");
  CallOutcome outcome = run_command("list_shares", "{}", state, env);
  ASSERT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(outcome.json, R"([{"code":"a\"b\\c","url":"https://s/中\n\t","kind":"file"},)"
                          R"({"code":"plain 中","url":"u\u0001","kind":"k"}])");
  // A key given twice, once escaped, is still given twice.
  service.answer_with(
      200, R"({"success":true,"data":[{"code":"a","c\u006fde":"b","url":"u","kind":"k"}]})");
  EXPECT_EQ(run_command("list_shares", "{}", state, env).json,
            R"("parse error: error decoding response body")");
}

TEST_F(CommandsWithScriptedService, LoginReturnsTheEmailExactlyAsPassed) {
  service.answer_with(200, R"({"success":true,"data":{"token":"t1"}})");
  auto email = login(state, env, "  Demo@Zorv.DEV\t", "pw");
  ASSERT_TRUE(email);
  EXPECT_EQ(*email, "  Demo@Zorv.DEV\t");
  EXPECT_EQ(auth_status(state).value(), "  Demo@Zorv.DEV\t");
}

TEST_F(CommandsWithScriptedService, EmptyTokenFromTheServiceIsStoredAndWritten) {
  service.answer_with(200, R"({"success":true,"data":{"token":""}})");
  ASSERT_TRUE(login(state, env, "a@b", "pw"));
  EXPECT_EQ(stored_token(state), "");
  EXPECT_EQ(read_file_bytes(config_file), encode_cli_config({env.service_base_url, ""}));
}

TEST_F(CommandsWithScriptedService, TokenWithQuotesBackslashesControlsAndUtf8IsWrittenEscaped) {
  service.answer_with(200, R"({"success":true,"data":{"token":"q\"b\\c\u0001\n令牌"}})");
  ASSERT_TRUE(login(state, env, "a@b", "pw"));
  EXPECT_EQ(read_file_bytes(config_file), "{\n  \"base_url\": \"" + env.service_base_url +
                                              "\",\n  \"token\": \"q\\\"b\\\\c\\u0001\\n令牌\"\n}");
}

TEST_F(CommandsWithScriptedService, FailedLoginStoresNothingAndWritesNoFile) {
  service.answer_with(500, R"({"success":false,"error":"bad password"})");
  EXPECT_EQ(login(state, env, "a@b", "pw").error(), "bad password");
  EXPECT_EQ(auth_status(state).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(config_file));
}

TEST_F(CommandsWithScriptedService, NotLoggedInTexts) {
  EXPECT_EQ(list_shares(state, env).error(), "not logged in");
  EXPECT_EQ(create_file_share(state, env, readable_file.string()).error(), "请先登录后再分享文件");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CommandsWithScriptedService, UnreadableFileIsReportedBeforeTheLoginCheck) {
  struct {
    std::string path, error;
  } cases[] = {
      {(scratch / "missing.txt").string(),
       "cannot read file: No such file or directory (os error 2)"},
      {scratch.path().string(), "cannot read file: Is a directory (os error 21)"},
      {"", "cannot read file: No such file or directory (os error 2)"},
      // No end to upload towards: a pipe nobody writes to, an endless device.
      {(scratch / "pipe").string(), "cannot read file: not a regular file"},
      {"/dev/zero", "cannot read file: not a regular file"},
  };
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases)
    EXPECT_EQ(create_file_share(state, env, c.path).error(), c.error) << c.path;
  EXPECT_TRUE(service.requests().empty());
}

// Nothing is sent when an item cannot go in, whoever is logged in; the login is looked at only
// once every item could.
TEST_F(CommandsWithScriptedService,
       BundleThatCannotBeMadeIsReportedBeforeTheLoginAndNothingIsSent) {
  auto missing = (scratch / "missing.txt").string();
  EXPECT_EQ(create_bundle_share(state, env, {}).error(), "nothing to share");
  EXPECT_TRUE(create_bundle_share(state, env, {readable_file.string(), missing})
                  .error()
                  .starts_with("cannot read file: " + missing))
      << create_bundle_share(state, env, {readable_file.string(), missing}).error();
  EXPECT_EQ(create_bundle_share(state, env, {readable_file.string()}).error(),
            "请先登录后再分享文件");
  (*state.auth.lock())->token = "t";
  EXPECT_TRUE(create_bundle_share(state, env, {missing}).error().starts_with("cannot read file: "));
  EXPECT_TRUE(service.requests().empty());
}

// The archive's size is known before its first byte goes: the request says it, and the service
// receives exactly that many bytes, a form whose one part is the archive.
TEST_F(CommandsWithScriptedService, BundleRequestStatesItsLengthAndTheServiceReceivesExactlyThat) {
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  (*state.auth.lock())->token = "t";
  std::filesystem::create_directories(scratch / "folder/inner");
  write_file_bytes(scratch / "folder/inner/a.bin", std::string(300000, 'a'));
  auto created = create_bundle_share(state, env, {(scratch / "folder").string()});
  ASSERT_TRUE(created) << created.error();
  auto requests = service.requests_once_one_has_come();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), "<absent>");
  EXPECT_EQ(std::stoull(requests[0].header("Content-Length")), requests[0].body.size());
  EXPECT_NE(requests[0].body.find("filename=\"folder.zip\""), std::string::npos);
  EXPECT_TRUE(requests[0].body.ends_with("--\r\n"));
}

// Stopped by the user, or a file changed after its checksum was taken: the upload fails as a
// single file's does, and the service never receives a complete form.
TEST_F(CommandsWithScriptedService, BundleCancelledOrChangedWhileSentNeverReachesTheServiceWhole) {
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  (*state.auth.lock())->token = "t";
  std::filesystem::create_directories(scratch / "items");
  write_file_bytes(scratch / "items/first.bin", std::string(16 << 20, 'a'));
  write_file_bytes(scratch / "items/last.bin", std::string(16 << 20, 'b'));
  std::vector<std::string> paths = {(scratch / "items/first.bin").string(),
                                    (scratch / "items/last.bin").string()};
  struct {
    const char* name;
    bool cancel;  // else the last file changes in place once the first bytes have gone
    std::string error;
  } cases[] = {
      {"cancelled", true, "upload cancelled"},
      {"changed", false,
       "cannot read file: the file changed while it was being uploaded: " +
           (scratch / "items/last.bin").string()},
  };
  for (const auto& c : cases) {
    write_file_bytes(scratch / "items/last.bin", std::string(16 << 20, 'b'));
    std::atomic<bool> cancelled = false;
    bool changed = false;
    auto created = create_bundle_share(
        state, env, paths,
        [&](std::uint64_t sent, std::uint64_t) {
          if (sent == 0) return;
          if (c.cancel) {
            cancelled = true;
          } else if (!changed) {
            changed = true;
            // Same size, other bytes: only the checksum can tell.
            std::FILE* file = std::fopen((scratch / "items/last.bin").c_str(), "r+b");
            ASSERT_NE(file, nullptr);
            std::fputc('X', file);
            std::fclose(file);
          }
        },
        [&] { return cancelled.load(); });
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
    auto requests = service.requests_once_one_has_come();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_LT(requests.back().body.size(), std::stoull(requests.back().header("Content-Length")))
        << c.name;
  }
}

// The page's calls as it makes them: the list of paths and what is refused in it.
TEST_F(CommandsWithScriptedService, BundleAndPathCallsTakeAListOfStrings) {
  // A folder's size is that of what an archive of it holds: a link inside to a file outside it,
  // or to a folder, is left out and counted. A link given to a folder is that folder; a path
  // that cannot be shared says why.
  std::filesystem::create_directories(scratch / "folder/inner");
  write_file_bytes(scratch / "folder/inner/a", "abc");
  std::filesystem::create_symlink(scratch / "readable.txt", scratch / "folder/to-file");
  std::filesystem::create_symlink(scratch / "folder", scratch / "folder/inner/loop");
  std::filesystem::create_symlink(scratch / "folder", scratch / "link");
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  struct {
    std::string command, args, answer;
    bool ok;
  } cases[] = {
      {"create_bundle_share", "{}",
       R"("invalid args `paths` for command `create_bundle_share`: command create_bundle_share missing required key paths")",
       false},
      {"create_bundle_share", R"({"paths":"/a"})",
       R"("invalid args `paths` for command `create_bundle_share`: invalid type: string \"/a\", expected a sequence")",
       false},
      {"create_bundle_share", R"({"paths":["/a",5]})",
       R"("invalid args `paths` for command `create_bundle_share`: invalid type: integer `5`, expected a string")",
       false},
      {"create_bundle_share", R"({"paths":[]})", R"("nothing to share")", false},
      {"describe_paths",
       R"({"paths":[")" + readable_file.string() + R"(",")" + (scratch / "folder").string() +
           R"(",")" + (scratch / "link").string() + R"(","/nowhere/x"]})",
       R"([{"name":"readable.txt","folder":false,"size":8,"path":")" + readable_file.string() +
           R"(","problem":null,"left_out":0},)"
           R"({"name":"folder","folder":true,"size":3,"path":")" +
           (scratch / "folder").string() +
           R"(","problem":null,"left_out":2},)"
           R"({"name":"link","folder":true,"size":3,"path":")" +
           (scratch / "link").string() +
           R"(","problem":null,"left_out":2},)"
           R"({"name":"x","folder":false,"size":0,"path":"/nowhere/x","problem":)"
           R"x("cannot read file: /nowhere/x: No such file or directory (os error 2)","left_out":0}])x",
       true},
      // Paths handed over from outside: a file, a folder and a link to one can be shared; a
      // missing path and a pipe cannot, the first named and the rest counted.
      {"check_paths",
       R"({"paths":[")" + readable_file.string() + R"(",")" + (scratch / "folder").string() +
           R"(",")" + (scratch / "link").string() + R"("]})",
       "null", true},
      {"check_paths",
       R"({"paths":[")" + readable_file.string() + R"(","/nowhere/x",")" +
           (scratch / "pipe").string() + R"("]})",
       R"x("cannot read file: /nowhere/x: No such file or directory (os error 2) (and 1 more that cannot be read)")x",
       false},
  };
  for (const auto& c : cases) {
    CallOutcome outcome = run_command(c.command, c.args, state, env);
    EXPECT_EQ(outcome.ok, c.ok) << c.args;
    EXPECT_EQ(outcome.json, c.answer) << c.args;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CommandsWithScriptedService, PoisonedLockFailsEveryCommandThatNeedsIt) {
  service.answer_with(200, R"({"success":true,"data":{"token":"t1"}})");
  fail_while_holding(state.auth);
  EXPECT_EQ(login(state, env, "a@b", "pw").error(), "state lock poisoned");
  EXPECT_FALSE(std::filesystem::exists(config_file));
  EXPECT_EQ(auth_status(state).error(), "state lock poisoned");
  EXPECT_EQ(list_shares(state, env).error(), "state lock poisoned");
  EXPECT_EQ(create_file_share(state, env, readable_file.string()).error(), "state lock poisoned");
  // The file is still checked first.
  EXPECT_EQ(create_file_share(state, env, (scratch / "missing").string()).error(),
            "cannot read file: No such file or directory (os error 2)");
}

TEST_F(CommandsWithScriptedService, TokenThatCannotStandInAHeaderIsNeverSent) {
  (*state.auth.lock())->token = "abc\r\nX-Injected: yes";
  EXPECT_TRUE(list_shares(state, env).error().starts_with("network error: "));
  EXPECT_TRUE(
      create_file_share(state, env, readable_file.string()).error().starts_with("network error: "));
  EXPECT_TRUE(service.requests().empty());
}

// As the page sends it: a NUL would end the path early at the system and name another file,
// while the upload name is taken from after it.
TEST_F(CommandsWithScriptedService, PathHoldingNulIsRefusedBeforeAnythingIsOpenedOrSent) {
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  (*state.auth.lock())->token = "t";
  std::filesystem::create_directories(scratch / "a");
  write_file_bytes(scratch / "a/bin.dat", "bin");
  std::string args =
      R"({"path":")" + (scratch / "a/bin.dat").string() + R"(\u0000/../../etc/hostname"})";
  CallOutcome outcome = run_command("create_file_share", args, state, env);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(
      outcome.json,
      R"("cannot read file: the path contains a NUL character, which no file name can hold")");
  EXPECT_TRUE(service.requests().empty());
}

// Files of the kernel's pseudo file systems report a size (0 in /proc, a page in /sys) that says
// nothing of what they yield: the part holds what they yield.
TEST_F(CommandsWithScriptedService, PseudoFileIsSentAsItReads) {
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  (*state.auth.lock())->token = "t";
  std::vector<std::string> paths = {"/proc/version"};
  for (const char* sysfs : {"/sys/kernel/mm/transparent_hugepage/enabled",
                            "/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum"}) {
    if (!read_file_bytes(sysfs).empty()) {
      paths.push_back(sysfs);
      break;
    }
  }
  ASSERT_EQ(paths.size(), 2u) << "no readable sysfs file";
  for (const auto& path : paths) {
    std::string yields = read_file_bytes(path);
    ASSERT_NE(std::filesystem::file_size(path), yields.size()) << path;
    auto created = create_file_share(state, env, path);
    ASSERT_TRUE(created) << path << ": " << created.error();
    std::string name = std::filesystem::path(path).filename().string();
    std::string body = service.requests().back().body;
    EXPECT_NE(body.find("filename=\"" + name + "\"\r\n\r\n" + yields + "\r\n--"), std::string::npos)
        << body;
  }
}

// What the page hears while two uploads run at once: each call's own events, in order.
TEST_F(CommandsWithScriptedService, OverlappingUploadsReportTheirProgressSeparately) {
  LoopbackHttpServer slow;
  serve_slow_uploads(slow);
  slow.start();
  AppEnv slow_env{slow.base_url(), env.resource_dir};
  (*state.auth.lock())->token = "t";
  struct Upload {
    std::uint64_t size;
    std::vector<std::string> events;
    CallOutcome outcome;
  } uploads[] = {{6 << 20, {}, {}}, {9 << 20, {}, {}}};
  std::vector<std::thread> threads;
  for (auto& upload : uploads) {
    auto path = scratch / ("f" + std::to_string(upload.size));
    write_file_bytes(path, std::string(upload.size, 'u'));
    threads.emplace_back([&, path] {
      EventSink events = [&](std::string_view name, std::string payload) {
        upload.events.push_back(std::string(name) + " " + payload);
      };
      upload.outcome =
          run_command("create_file_share", nlohmann::json{{"path", path.string()}}.dump(), state,
                      slow_env, events);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& upload : uploads) {
    ASSERT_TRUE(upload.outcome.ok) << upload.outcome.json;
    ASSERT_GE(upload.events.size(), 2u);
    std::uint64_t last = 0;
    for (const auto& event : upload.events) {
      auto space = event.find(' ');
      EXPECT_EQ(event.substr(0, space), "upload-progress");
      auto payload = nlohmann::ordered_json::parse(event.substr(space + 1));
      // Keys as written, the size of this call's own file.
      EXPECT_EQ(payload.dump(), R"({"sent":)" +
                                    std::to_string(payload["sent"].get<std::uint64_t>()) +
                                    R"(,"total":)" + std::to_string(upload.size) + "}");
      EXPECT_GT(payload["sent"].get<std::uint64_t>(), last);
      last = payload["sent"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, upload.size);
  }
}

// A file whose path is not UTF-8 reaches the page as its file:// address: the commands take it,
// and it is shared under its readable name; another machine's address is no local file.
TEST_F(CommandsWithScriptedService, FileAddressesNameLocalFilesWhosePathsAreNotUtf8) {
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  (*state.auth.lock())->token = "t";
  std::filesystem::create_directories(scratch / "gbk");
  write_file_bytes(scratch / "gbk" / "\xB1\xA8.txt", "report");
  std::string address = "file://" + (scratch / "gbk").string() + "/%B1%A8.txt";
  CallOutcome described =
      run_command("describe_paths",
                  nlohmann::json{{"paths", {address, "file://otherhost/home/a/secret.txt"}}}.dump(),
                  state, env);
  ASSERT_TRUE(described.ok) << described.json;
  EXPECT_EQ(described.json,
            nlohmann::ordered_json::array(
                {{{"name", "%B1%A8.txt"},
                  {"folder", false},
                  {"size", 6},
                  {"path", address},
                  {"problem", nullptr},
                  {"left_out", 0}},
                 {{"name", "secret.txt"},
                  {"folder", false},
                  {"size", 0},
                  {"path", "file://otherhost/home/a/secret.txt"},
                  {"problem", "not a local file: file://otherhost/home/a/secret.txt"},
                  {"left_out", 0}}})
                .dump());
  auto share = create_file_share(state, env, address);
  ASSERT_TRUE(share) << share.error();
  EXPECT_NE(service.requests().at(0).body.find("filename=\"%B1%A8.txt\"\r\n"), std::string::npos);
  auto bundle = create_bundle_share(state, env, {"file://otherhost/home/a/secret.txt"});
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), "not a local file: file://otherhost/home/a/secret.txt");
}

TEST_F(CommandsWithScriptedService, UploadUsesTheFinalNameOfThePath) {
  service.answer_with(
      200, R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file","extra":1}}})");
  (*state.auth.lock())->token = "t";
  std::filesystem::create_directories(scratch / "dir");
  write_file_bytes(scratch / "dir/报告.pdf", "pdf");
  auto share = create_file_share(state, env, (scratch / "dir/./报告.pdf").string());
  ASSERT_TRUE(share) << share.error();
  EXPECT_EQ(*share, (ShareItem{"c", "u", "file"}));
  EXPECT_NE(service.requests().at(0).body.find("filename=\"报告.pdf\"\r\n"), std::string::npos);
}

}  // namespace

// A process that holds the lock of a pictures folder as a running program does, until it is
// killed.
struct LockHolder {
  pid_t pid = -1;
  explicit LockHolder(const std::filesystem::path& lock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      bool held = static_cast<bool>(hold_lock_file(lock));
      (void)!::write(ready[1], held ? "y" : "n", 1);
      for (;;) ::pause();
    }
    char answer = 0;
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(answer, 'y');
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() { end(); }
};

// A pasted picture lives in a folder of this process's own inside the program's folder of the
// user's runtime folder, readable by the user only, until its share ends; nothing else can be
// removed through the call that ends it. A later start clears only what programs that are gone
// left behind: never a running program's pictures, nor its own.
TEST(PastedImages, AreKeptForTheUserOnlyAndOnlyProgramsThatAreGoneLoseThem) {
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  env_vars.set("XDG_RUNTIME_DIR", scratch.path().string());
  auto saved = save_pasted_image(std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_TRUE(saved) << saved.error();
  std::filesystem::path file(*saved);
  auto own = scratch / "zorv" / ("pasted-" + std::to_string(::getpid()));
  EXPECT_EQ(file.parent_path(), own);
  EXPECT_TRUE(file.filename().string().starts_with("截图-")) << *saved;
  EXPECT_TRUE(file.filename().string().ends_with(".png")) << *saved;
  EXPECT_EQ(read_file_bytes(file), std::string("\x89PNG\r\n\x1a\n", 8));
  struct stat file_status{}, folder_status{};
  ASSERT_EQ(::stat(file.c_str(), &file_status), 0);
  ASSERT_EQ(::stat((scratch / "zorv").c_str(), &folder_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
  // A second paste in the same second gets a name of its own.
  auto again = save_pasted_image("x");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *saved);

  auto other = own / "notes.txt";
  write_file_bytes(other, "keep");
  write_file_bytes(scratch / "截图-20260101-000000.png", "outside");
  for (const std::string& refused :
       {other.string(), (scratch / "截图-20260101-000000.png").string(),
        (own / ".." / ".." / "截图-20260101-000000.png").string()})
    EXPECT_TRUE(discard_pasted_image(refused).error().starts_with("not a pasted picture"))
        << refused;
  EXPECT_TRUE(discard_pasted_image(*saved));
  EXPECT_FALSE(std::filesystem::exists(file));

  // Another program running (its lock held by a live process), one that is gone (its lock free),
  // one gone without a lock file, and a picture of a version that kept them all in one folder.
  auto running = scratch / "zorv/pasted-4000001";
  auto gone = scratch / "zorv/pasted-4000002";
  auto gone_unlocked = scratch / "zorv/pasted-4000003";
  for (const auto& folder : {running, gone, gone_unlocked}) {
    std::filesystem::create_directories(folder);
    write_file_bytes(folder / "截图-20260101-000000.png", "picture");
  }
  LockHolder holder(scratch / "zorv/pasted-4000001.lock");
  LockHolder(scratch / "zorv/pasted-4000002.lock").end();
  write_file_bytes(scratch / "zorv/截图-20250101-000000.png", "old");
  remove_stale_pasted_images();
  EXPECT_TRUE(std::filesystem::exists(running / "截图-20260101-000000.png"));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(std::filesystem::exists(scratch / "zorv/pasted-4000002.lock"));
  EXPECT_FALSE(std::filesystem::exists(gone_unlocked));
  EXPECT_FALSE(std::filesystem::exists(scratch / "zorv/截图-20250101-000000.png"));
  EXPECT_TRUE(std::filesystem::exists(*again)) << "this program's own picture";
  EXPECT_EQ(read_file_bytes(other), "keep");
  EXPECT_EQ(read_file_bytes(scratch / "截图-20260101-000000.png"), "outside");

  // Once that program ends, its pictures go at the next start.
  holder.end();
  remove_stale_pasted_images();
  EXPECT_FALSE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(*again));
}
