// The service client against loopback servers: request forms as the server receives them, the
// envelope decoding and resolution table, and the failure texts of the network and body reading.
#include "service/service_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "scripted_service.hpp"
#include "test_support.hpp"

namespace {

// The one text for every answer whose body arrives whole but cannot be decoded. A body cut off on
// the way has another text, "parse error: error reading response body: " with a cause after it, so
// the two failures stay apart.
const std::string kParseError = "parse error: error decoding response body";

// ---- request forms ----

TEST(ServiceRequestForm, LoginPostsCompactJsonWithoutCredentialOrUserAgent) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":{"token":"t"}})");
  // The spaces and capitals in the email must arrive as typed, without trimming or lower-casing.
  // The password mixes a quote, a backslash, a non-ASCII letter and a slash: only the first two
  // may be escaped in the body below.
  ASSERT_TRUE(request_login(service.base_url(), " Demo@Zorv.dev ", "p\"w\\ö/"));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/login");
  EXPECT_EQ(r.body, "{\"email\":\" Demo@Zorv.dev \",\"password\":\"p\\\"w\\\\ö/\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "*/*");
  // A header that did not come reads as "<absent>", which keeps it apart from one sent with an
  // empty value.
  EXPECT_EQ(r.header("User-Agent"), "<absent>");
  EXPECT_EQ(r.header("Authorization"), "<absent>");
  EXPECT_EQ(r.header("Expect"), "<absent>");
}

TEST(ServiceRequestForm, ShareListIsGetWithBearerTokenAndNoBody) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  // The space in the token shows that it is placed after "Bearer " as it is, neither cut nor
  // encoded.
  ASSERT_TRUE(request_share_list(service.base_url(), "tok en"));
  auto r = service.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/shares");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok en");
  EXPECT_EQ(r.header("Content-Type"), "<absent>");
  EXPECT_EQ(r.header("User-Agent"), "<absent>");
  EXPECT_EQ(r.body, "");
}

// Gives each upload test a service that answers any upload with the same valid share, so that a
// failure can only come from the form that was sent.
class UploadForm : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  ScriptedService service;
  void SetUp() override {
    service.answer_with(
        200, R"({"success":true,"data":{"share":{"code":"c1","url":"u1","kind":"file"}}})");
  }
  // Uploads `contents` under `file_name` and checks the body byte for byte as the server got it.
  void expect_exact_upload(const std::string& contents, const std::string& file_name,
                           const std::string& name_in_header) {
    // The name on disk is always upload.bin, so the name found in the form can only be the
    // `file_name` argument.
    auto path = scratch / "upload.bin";
    write_file_bytes(path, contents);
    auto file = InputFile::open(path);
    ASSERT_TRUE(file) << file.error();
    auto created = request_file_share(service.base_url(), "tok", file_name, *file);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->share, (ShareItem{"c1", "u1", "file"}));

    auto r = service.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/shares");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    std::string content_type = r.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
    // The client picks the boundary, so the test takes it from the header and builds the expected
    // body around it.
    std::string boundary = content_type.substr(prefix.size());
    // Compared as a whole, so a second part, a Content-Type line within the part or a changed line
    // break would all fail. The closing line is the boundary with two more dashes and a line
    // break; the test of changing files relies on that ending.
    EXPECT_EQ(r.body,
              "--" + boundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" +
                  name_in_header + "\"\r\n\r\n" + contents + "\r\n--" + boundary + "--\r\n");
    // The announced length covers the framing as well as the file's bytes, so it has to be worked
    // out before the body is sent.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Expect"), "<absent>");
  }
};

TEST_F(UploadForm, OnePartNamedFileWithBytesUnchangedAndNoContentType) {
  // The length is given because a plain C string would end at the first zero byte. It counts the
  // ten bytes written here and the literal's own closing zero. The bytes include a line break
  // followed by two dashes, which looks like the start of a boundary line.
  std::string binary("\0\r\n--x\r\n\xff\xfe", 11);
  // Since 7 and 256 have no common factor, each run of 256 steps yields every byte value once.
  // About 200 kB also makes the body more than a single small write.
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>(i * 7);
  expect_exact_upload(binary, "report.pdf", "report.pdf");
}

// With no contents the blank line after the part's header is followed at once by the line break
// and the closing boundary.
TEST_F(UploadForm, ZeroByteFileIsAnEmptyPart) { expect_exact_upload("", "empty.txt", "empty.txt"); }

// A raw quote would end the filename value and a raw line break would end the header line. Only
// these are escaped, as %22, %0D and %0A; the space and the Chinese letter go out as they are.
TEST_F(UploadForm, QuotesAndLineBreaksInFileNameArePercentEscaped) {
  expect_exact_upload("x", "a\"b\r\nc 名.txt", "a%22b%0D%0Ac 名.txt");
}

TEST_F(UploadForm, RedirectThatKeepsTheMethodSendsTheWholeBodyAgain) {
  // The upload goes to the base URL with /moved added, so its first target is /moved/api/shares.
  // The 307 leads from there to /api/shares, which answers with the share.
  service.redirect("/moved/api/shares", 307, "/api/shares");
  auto path = scratch / "upload.bin";
  std::string contents(300000, 'z');
  write_file_bytes(path, contents);
  auto file = InputFile::open(path);
  ASSERT_TRUE(file);
  auto created = request_file_share(service.base_url() + "/moved", "tok", "z.bin", *file);
  ASSERT_TRUE(created) << created.error();
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Equal bodies mean that the boundary is kept too, and that the file is read again from its
  // start for the second request.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].target, "/api/shares");
  // Equality alone would also hold for two bodies cut short in the same way, so the contents are
  // looked for between the part's header and the closing boundary.
  EXPECT_NE(requests[1].body.find("\r\n\r\n" + contents + "\r\n--"), std::string::npos);
}

// Only 301, 302, 303, 307 and 308 are redirects; another status with a Location is the answer.
TEST(ServiceRedirects, OtherStatusesWithLocationAreTheFinalAnswer) {
  // These lie among and beyond the followed codes, so a check for any status from 300 to 399 would
  // wrongly follow them.
  for (int status : {300, 304, 305, 399}) {
    ScriptedService service;
    service.redirect("/api/login", status, "/elsewhere", R"({"success":false,"error":"final"})");
    auto login = request_login(service.base_url(), "a@b", "secret");
    ASSERT_FALSE(login) << status;
    // A 304 answer has no body by definition.
    EXPECT_EQ(login.error(), status == 304 ? kParseError : "final") << status;
    // A followed redirect would show up as a second request, for /elsewhere.
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u)
        << status << ": the login body went to " << requests.back().target;
  }
}

// Login is a POST with a body, so the second request shows both changes at once: the method
// becomes GET, and the headers that described the body go with it.
TEST(ServiceRedirects, SeeOtherTurnsPostIntoGetWithoutBodyHeaders) {
  for (int status : {301, 302, 303}) {
    ScriptedService service;
    service.answer_with(200, R"({"success":true,"data":{"token":"t"}})");
    // Only /api/login redirects; /after gets the login answer set above, so the call succeeds only
    // if the redirect was followed.
    service.redirect("/api/login", status, "/after");
    ASSERT_TRUE(request_login(service.base_url(), "a@b", "secret")) << status;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    const auto& r = requests[1];
    EXPECT_EQ(r.method, "GET") << status;
    EXPECT_EQ(r.target, "/after") << status;
    EXPECT_EQ(r.header("Content-Type"), "<absent>") << status;
    EXPECT_EQ(r.header("Content-Length"), "<absent>") << status;
    EXPECT_EQ(r.body, "") << status;
  }
}

// The path is service /api/shares, then service /same/api/shares, then /api/shares of the other
// server. Both servers are on loopback and differ by port, so a port alone makes another origin.
// The first hop keeps the token, the second must drop it.
TEST(ServiceRedirects, TokenGoesOnlyToTheSameOrigin) {
  ScriptedService other;
  other.answer_with(200, R"({"success":true,"data":[]})");
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  service.redirect("/api/shares", 302, "/same/api/shares");
  service.redirect("/same/api/shares", 307, other.base_url() + "/api/shares");
  // The call succeeds although the last request carries no token, because the other server answers
  // without asking for one.
  ASSERT_TRUE(request_share_list(service.base_url(), "tok"));
  auto same = service.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].header("Authorization"), "Bearer tok");
  auto elsewhere = other.requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].header("Authorization"), "<absent>");
}

// A file that changes while it is sent is never reported as shared: the service would store bytes
// of no one state of the file. The form is left incomplete, so the service stores nothing.
TEST(UploadOfAChangingFile, FailsAsUnreadableAndTheFormIsNeverCompleted) {
  // Opening for both reading and writing keeps the old contents, where writing alone would empty
  // the file. One MiB is replaced at the start and one at offset 18 MiB; both lie within the 32
  // MiB file, so its size stays the same and only its bytes and time change.
  auto overwrite_in_place = [](const std::filesystem::path& p) {
    std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
    std::string changed(1 << 20, 'y');
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    file.seekp(18 << 20);
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  };
  // The change is a std::function because the lambdas have different types. Each error text names
  // its own kind of change, so a mix-up between them fails the test.
  struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::string error;
  } cases[] = {
      {"grows", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "more"; },
       "cannot read file: the file grew while it was being uploaded"},
      {"shrinks", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1000); },
       "cannot read file: the file became shorter while it was being uploaded"},
      {"changes in place, same size", overwrite_in_place,
       "cannot read file: the file changed while it was being uploaded"},
  };
  // Each case gets its own folder, file and service, so neither a changed file nor a recorded
  // request carries over to the next.
  for (const auto& c : cases) {
    ScratchFolder scratch;
    auto path = scratch / "changing.bin";
    write_file_bytes(path, std::string(32 << 20, 'x'));
    // Written long ago, as a file picked for upload usually was: a change now gets a new time
    // even where the file system's clock is coarser than the test's pace.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Opened before the change, so the upload starts from the file as it was at 32 MiB.
    auto file = InputFile::open(path);
    ASSERT_TRUE(file);
    ScriptedService service;
    service.answer_with(200,
                        R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"f"}}})");
    // The file changes once its first bytes have gone out, however much the sockets buffer.
    bool changed = false;
    // The change is made from inside the progress callback, which ties it to the upload's own
    // course rather than to a timer. The flag limits it to one change, and `sent < total` keeps it
    // from coming after the last byte.
    auto created = request_file_share(service.base_url(), "tok", "changing.bin", *file, {},
                                      [&](std::uint64_t sent, std::uint64_t total) {
                                        if (!changed && sent < total)
                                          c.change(path), changed = true;
                                      });
    // Had no report come before the end, the file would be unchanged and the checks below would
    // say nothing about changes.
    ASSERT_TRUE(changed) << c.name;
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
    // The service read what came until the connection closed; the form's end never came.
    auto requests = service.requests_once_one_has_come();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The header announces the whole form, so a shorter body is one the service can tell to be
    // incomplete.
    EXPECT_LT(requests[0].body.size(), std::stoull(requests[0].header("Content-Length"))) << c.name;
    // The closing boundary line ends in these bytes. Without them the form is unfinished even to a
    // reader that ignores the length.
    EXPECT_FALSE(requests[0].body.ends_with("--\r\n")) << c.name;
  }
}

TEST(UploadProgressReports, ArriveInOrderAtMostTenTimesASecondAndEndAtTheTotal) {
  ScratchFolder scratch;
  // 12 MiB, or 12582912 bytes, which the slow server takes in gradually enough for several
  // reports.
  constexpr std::uint64_t kSize = 12 << 20;
  write_file_bytes(scratch / "big.bin", std::string(kSize, 'p'));
  auto file = InputFile::open(scratch / "big.bin");
  ASSERT_TRUE(file);
  LoopbackHttpServer server;
  serve_slow_uploads(server);
  server.start();

  // One call of the progress callback, with the moment it came, so that order and spacing can be
  // checked after the upload is over.
  struct Report {
    std::uint64_t sent, total;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Report> reports;
  auto created = request_file_share(
      server.base_url(), "tok", "big.bin", *file, {}, [&](std::uint64_t sent, std::uint64_t total) {
        reports.push_back({sent, total, std::chrono::steady_clock::now()});
      });
  ASSERT_TRUE(created) << created.error();
  // With fewer reports the loop below would have hardly any neighbours to compare and could pass
  // without testing the spacing.
  ASSERT_GE(reports.size(), 3u) << "a slow upload reports along the way";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // The total is the size of the file alone; the form's framing, which Content-Length does
    // include, is not counted as progress.
    EXPECT_EQ(reports[i].total, kSize);
    EXPECT_LE(reports[i].sent, kSize);
    if (i == 0) continue;
    // Strictly greater: the same count reported twice is an error too.
    EXPECT_GT(reports[i].sent, reports[i - 1].sent) << "report " << i;
    // The report of the last byte may come at once; the others are 100 ms apart at least.
    if (reports[i].sent != kSize) {
      // A gap of 100 ms is what limits the reports to ten a second.
      EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(100))
          << "report " << i;
    }
  }
  EXPECT_EQ(reports.back().sent, kSize);
  // The end is announced by exactly one report, so code that acts on `sent == total` acts once.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Report& r) { return r.sent == kSize; }),
            1);
}

// With nothing to send, the first report is also the last: 0 of 0. It must still come, or a caller
// waiting for the end would never see it.
TEST(UploadProgressReports, EmptyFileReportsItsEndOnce) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "empty", "");
  auto file = InputFile::open(scratch / "empty");
  ASSERT_TRUE(file);
  ScriptedService service;
  service.answer_with(200,
                      R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ASSERT_TRUE(request_file_share(
      service.base_url(), "tok", "empty", *file, {},
      [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); }));
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

// ---- decoding and resolution ----

struct EnvelopeCase {
  // Also becomes the test's name in the listing, so it must be unique and made of letters, digits
  // and underscores only.
  const char* name;
  int status;
  // A std::string rather than a C string, because some rows hold zero bytes.
  std::string body;
  std::string expected;  // "token:<t>" for a login that succeeds, otherwise the error text
};

// Names the case in test listings (rather than dumping its bytes).
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

// The table follows the order of the decisions. The text must first be one JSON document whose
// read keys have the right types; only then does `success` choose between data and error. So a
// failure with the error "x" and the data {} gives the parse error and not "x", because the data
// lacks its token. An error status does not stop the envelope from being read: 500 with an
// envelope gives the service's text.
class LoginAnswerDecoding : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(LoginAnswerDecoding, ResolvesToTokenOrErrorText) {
  const EnvelopeCase& c = GetParam();
  ScriptedService service;
  service.answer_with(c.status, c.body);
  auto login = request_login(service.base_url(), "a@b", "pw");
  // The prefix keeps an empty token, shown as "token:", apart from an empty error text, shown as
  // "".
  EXPECT_EQ(login ? "token:" + login->token : login.error(), c.expected);
}

// The UTF-8 byte order mark. The decoder does not skip it, so an otherwise valid answer that
// starts with it is unreadable.
const std::string kBom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Table, LoginAnswerDecoding,
    ::testing::Values(
        EnvelopeCase{"SuccessWithData", 200, R"({"success":true,"data":{"token":"t1"}})",
                     "token:t1"},
        EnvelopeCase{"EmptyTokenIsAToken", 200, R"({"success":true,"data":{"token":""}})",
                     "token:"},
        EnvelopeCase{"ErrorStatusWithEnvelopeGivesServiceText", 500,
                     R"({"success":false,"error":"bad password"})", "bad password"},
        EnvelopeCase{"ChineseErrorTextUnchanged", 401,
                     R"({"success":false,"error":"邮箱或密码错误\u0021"})", "邮箱或密码错误!"},
        EnvelopeCase{"FailureWithoutError", 200, R"({"success":false})", "unknown API error"},
        EnvelopeCase{"FailureWithNullError", 200, R"({"success":false,"error":null})",
                     "unknown API error"},
        EnvelopeCase{"FailureWithEmptyErrorText", 200, R"({"success":false,"error":""})", ""},
        EnvelopeCase{"SuccessWithoutData", 200, R"({"success":true})",
                     "empty data in successful response"},
        EnvelopeCase{"SuccessWithNullData", 200, R"({"success":true,"data":null,"error":"x"})",
                     "empty data in successful response"},
        EnvelopeCase{"SuccessDataAndErrorGivesData", 200,
                     R"({"success":true,"data":{"token":"t2"},"error":"no"})", "token:t2"},
        EnvelopeCase{"FailureWithValidDataGivesErrorText", 200,
                     R"({"success":false,"data":{"token":"t"},"error":"denied"})", "denied"},
        EnvelopeCase{"ExtraKeysAnywhereAreSkipped", 200,
                     R"({"meta":{"a":[1,{"success":"x"}]},"success":true,)"
                     R"("data":{"x":null,"token":"t3"},"n":1.5})",
                     "token:t3"},
        EnvelopeCase{"JsonWhiteSpaceAroundIsFine", 200,
                     " \t\r\n{\"success\":true,\"data\":{\"token\":\"t4\"}}\n\r\t ", "token:t4"},
        EnvelopeCase{"DataWithoutTokenBesideAnError", 400,
                     R"({"success":false,"error":"x","data":{}})", kParseError},
        EnvelopeCase{"SuccessAsString", 200, R"({"success":"true","data":{"token":"t"}})",
                     kParseError},
        EnvelopeCase{"SuccessMissing", 200, R"({"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"TokenAsNumber", 200, R"({"success":true,"data":{"token":5}})", kParseError},
        EnvelopeCase{"ErrorAsNumber", 200, R"({"success":false,"error":5})", kParseError},
        EnvelopeCase{"DataOfWrongForm", 200, R"({"success":true,"data":["t"]})", kParseError},
        EnvelopeCase{"TopLevelArray", 200, R"([{"success":true}])", kParseError},
        EnvelopeCase{"TrailingText", 200, R"({"success":true,"data":{"token":"t"}} x)",
                     kParseError},
        EnvelopeCase{"TwoValues", 200, R"({"success":false}{"success":false})", kParseError},
        EnvelopeCase{"NonJsonWhiteSpaceAfter", 200,
                     "{\"success\":true,\"data\":{\"token\":\"t\"}}\f", kParseError},
        EnvelopeCase{"ByteOrderMark", 200, kBom + R"({"success":true,"data":{"token":"t"}})",
                     kParseError},
        EnvelopeCase{"DuplicateSuccessKey", 200,
                     R"({"success":false,"success":true,"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"DuplicateKeyInData", 200,
                     R"({"success":true,"data":{"token":"a","token":"b"}})", kParseError},
        EnvelopeCase{"DuplicateKeyInsideSkippedValueIsSkipped", 200,
                     R"({"success":false,"error":"e","x":{"a":1,"a":2}})", "e"},
        EnvelopeCase{"HugeNumberInSkippedKey", 200, R"({"success":false,"error":"e","n":1e400})",
                     "e"},
        EnvelopeCase{"HugeNumbersInSkippedKeysOfARecord", 200,
                     R"({"success":true,"data":{"n":-1e400,"token":"t6",)"
                     R"("m":[123456789012345678901234567890]}})",
                     "token:t6"},
        EnvelopeCase{"HugeNumberInAReadKey", 200, R"({"success":false,"error":1e400})",
                     kParseError},
        EnvelopeCase{"UnpairedSurrogateInSkippedKey", 200,
                     R"({"success":false,"error":"e","\ud800":"\udc00"})", "e"},
        EnvelopeCase{"UnpairedSurrogateInAReadValue", 200, R"({"success":false,"error":"\ud800"})",
                     kParseError},
        EnvelopeCase{"KeyGivenTwiceOnceEscaped", 200,
                     R"({"success":true,"data":{"token":"a","\u0074oken":"b"}})", kParseError},
        EnvelopeCase{"NulAfterTheValue", 200,
                     std::string("{\"success\":true,\"data\":{\"token\":\"t\"}}\0<html>", 45),
                     kParseError},
        EnvelopeCase{"NulInsideAString", 200,
                     std::string("{\"success\":false,\"error\":\"a\0b\"}", 30), kParseError},
        EnvelopeCase{"SameKeyInSiblingObjectsIsFine", 200,
                     R"({"success":true,"x":[{"k":1},{"k":2}],"data":{"token":"t5"}})", "token:t5"},
        EnvelopeCase{"Comment", 200, R"({"success":true,/*c*/"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"InvalidUtf8InString", 200, "{\"success\":false,\"error\":\"\xff\"}",
                     kParseError},
        EnvelopeCase{"HtmlErrorPage", 502, "<html><body>Bad Gateway</body></html>", kParseError},
        EnvelopeCase{"EmptyBody", 500, "", kParseError}),
    [](const auto& info) { return std::string(info.param.name); });

// Documents placed under a key outside the form: every JSON document is skipped, anything else
// makes the answer unreadable.
TEST(SkippedValueDecoding, EveryJsonDocumentIsSkippedAndEveryOtherTextIsUnreadable) {
  // Skipping checks the grammar alone, not whether a value could be stored: numbers too large for
  // a double, repeated keys and escaped lone surrogates all pass. The 5000 nested arrays rule out
  // a nesting limit below that depth.
  const std::vector<std::string> valid = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1",
      "-1",
      "0.5",
      "-0.0e-0",
      "1E+2",
      "1e-999",
      "1E400",
      "-1e400",
      "123456789012345678901234567890",
      "1.7976931348623157e309",
      R"("")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000")",
      R"("\uD834\uDD1E")",
      R"("\ud800")",
      R"("\udc00\ud800")",
      "\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\"",
      "[]",
      "{}",
      "[[]]",
      R"([1,"a",null,{"b":[true]}])",
      R"({"":0})",
      R"({"a":1,"a":2})",
      R"({"a":{"a":{"a":[]}}})",
      " [ 1 , 2 ] ",
      "\t{\r\n\"k\" :\n[ ]\t}",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  const std::vector<std::string> invalid = {
      "",
      " ",
      "nul",
      "True",
      "NaN",
      "Infinity",
      "-Infinity",
      "+1",
      "01",
      "-01",
      "1.",
      ".5",
      "1.e3",
      "1e",
      "1e+",
      "0x10",
      "- 1",
      "1 2",
      R"("abc)",
      R"('a')",
      R"("\x41")",
      R"("\u12")",
      R"("\uZZZZ")",
      R"("\a")",
      "\"\t\"",
      std::string("\"a\0\"", 4),
      "\"\xff\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({a:1})",
      R"({1:1})",
      R"({"a":1 "b":2})",
      "[1]]",
      "{}}",
      "[\f]",
      "/*c*/1",
      std::string(5000, '['),
  };
  ScriptedService service;
  // Puts the document last in an otherwise valid failure envelope. Getting "e" back therefore
  // means that the decoder went through the document, found its end and still reached the
  // envelope's closing brace. For the document [1,] the body ends in "x":[1,]} and the whole
  // answer is refused, although the error text came before it.
  auto answer_for = [&](const std::string& document) {
    service.answer_with(200, R"({"success":false,"error":"e","x":)" + document + "}");
    auto login = request_login(service.base_url(), "a@b", "pw");
    return login ? "token:" + login->token : login.error();
  };
  // Only the first 40 characters go into a failure message, since the nested arrays alone are
  // 10000 characters long.
  for (const auto& document : valid) EXPECT_EQ(answer_for(document), "e") << document.substr(0, 40);
  for (const auto& document : invalid)
    EXPECT_EQ(answer_for(document), kParseError) << document.substr(0, 40);
}

TEST(ShareListDecoding, ItemsInServiceOrderWithExtraKeysDropped) {
  ScriptedService service;
  // The second item has its keys in another order and the first has one key more, so fields must
  // be matched by name and not by position.
  service.answer_with(200, R"({"success":true,"data":[
      {"code":"b","url":"https://s/b","kind":"file","size":3},
      {"kind":"tunnel","url":"https://s/a","code":"a"}]})");
  auto list = request_share_list(service.base_url(), "tok");
  ASSERT_TRUE(list) << list.error();
  // "b" stays before "a": the list is not sorted.
  EXPECT_EQ(*list,
            (std::vector<ShareItem>{{"b", "https://s/b", "file"}, {"a", "https://s/a", "tunnel"}}));
}

TEST(ShareListDecoding, OneIncompleteOrMistypedItemFailsTheWholeList) {
  ScriptedService service;
  // The first two literals join into one body, whose first item is complete and whose second lacks
  // `kind`. The others have a null, a number for a text, a text for an item, and one object where
  // the list should be.
  for (const char* body : {
           R"({"success":true,"data":[{"code":"a","url":"u","kind":"file"},)"
           R"({"code":"b","url":"u"}]})",
           R"({"success":true,"data":[{"code":"a","url":"u","kind":null}]})",
           R"({"success":true,"data":[{"code":1,"url":"u","kind":"file"}]})",
           R"({"success":true,"data":["a"]})",
           R"({"success":true,"data":{"code":"a","url":"u","kind":"file"}})",
       }) {
    service.answer_with(200, body);
    auto list = request_share_list(service.base_url(), "tok");
    ASSERT_FALSE(list) << body;
    // The caller gets no part of the list, not even the complete first item.
    EXPECT_EQ(list.error(), kParseError) << body;
  }
}

// An empty array is data that is present, unlike a null or absent `data`, which fails as "empty
// data in successful response".
TEST(ShareListDecoding, EmptyListIsNoError) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  auto list = request_share_list(service.base_url(), "tok");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(UploadAnswerDecoding, ShareMustBeACompleteRecord) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "f", "x");
  auto file = InputFile::open(scratch / "f");
  ASSERT_TRUE(file);
  ScriptedService service;
  // In turn: no share, a null share, a share without `kind`, and a complete record placed directly
  // in `data` rather than under `share`.
  for (const char* body :
       {R"({"success":true,"data":{}})", R"({"success":true,"data":{"share":null}})",
        R"({"success":true,"data":{"share":{"code":"c","url":"u"}}})",
        R"({"success":true,"data":{"code":"c","url":"u","kind":"file"}})"}) {
    service.answer_with(200, body);
    // The same open file serves all the uploads, so sending it once must not use it up.
    auto created = request_file_share(service.base_url(), "tok", "f", *file);
    ASSERT_FALSE(created) << body;
    EXPECT_EQ(created.error(), kParseError) << body;
  }
}

// ---- network and body-reading failures ----

TEST(ServiceNetworkFailure, ConnectionRefusedNamesTheRequestUrl) {
  // Nothing listens on this port, so the system refuses the connection at once and no time limit
  // comes into play.
  std::string base_url = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  auto login = request_login(base_url, "a@b", "pw");
  ASSERT_FALSE(login);
  // The URL named is that of the request, with its path, and not just the base URL the caller
  // gave.
  EXPECT_EQ(login.error(),
            "network error: error sending request for url (" + base_url + "/api/login)");
}

TEST(ServiceNetworkFailure, ConnectionClosedBeforeAnswerIsASendingFailure) {
  // The handler returns once it has read the request's head and sends no byte, so the client sees
  // the connection close with no answer begun.
  RawTcpServer server([](int connection) { RawTcpServer::read_request_head(connection); });
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "network error: error sending request for url (" + server.base_url() + "/api/shares)");
}

TEST(ServiceNetworkFailure, ConnectionDroppedMidBodyIsABodyReadFailure) {
  RawTcpServer server([](int connection) {
    RawTcpServer::read_request_head(connection);
    // The head promises 100 bytes and only 16 follow. As the head was complete, the failure
    // belongs to reading the body, not to sending the request.
    RawTcpServer::send_text(connection,
                            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":true,");
  });
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  // Only the beginning is compared, because the words after it describe the cause.
  EXPECT_TRUE(list.error().starts_with("parse error: error reading response body: "))
      << list.error();
}

TEST(ServiceNetworkFailure, AnswerEndingAfterItsStatusLineOrNotHttpIsASendingFailure) {
  // None of these is a complete HTTP head: the first two lack the blank line that ends it, and the
  // last two have no status line. No answer has begun, so they count as failures of sending.
  for (std::string answer :
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
        "HELLO\r\n\r\n", "HELLO"}) {
    RawTcpServer server([answer](int connection) {
      RawTcpServer::read_request_head(connection);
      RawTcpServer::send_text(connection, answer);
    });
    auto list = request_share_list(server.base_url(), "tok");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(),
              "network error: error sending request for url (" + server.base_url() + "/api/shares)")
        << answer;
  }
}

TEST(ServiceNetworkFailure, TenRedirectsAreFollowedAndTheEleventhIsRefused) {
  LoopbackHttpServer server;
  // The path holds the current hop and the number of hops to make. Each request leads to the next
  // hop until the two are equal, so /hop/0/10 takes ten redirects and eleven requests, while
  // /hop/0/11 needs one redirect more than is allowed.
  server.server.Get(R"(/hop/(\d+)/(\d+)/api/shares)", [](const httplib::Request& request,
                                                         httplib::Response& response) {
    int hop = std::stoi(request.matches[1]), total = std::stoi(request.matches[2]);
    if (hop < total) {
      response.status = 302;
      response.set_header("Location", "/hop/" + std::to_string(hop + 1) + "/" +
                                          std::to_string(total) + "/api/shares");
    } else {
      response.set_content(R"({"success":true,"data":[]})", "application/json");
    }
  });
  server.start();
  auto ten = request_share_list(server.base_url() + "/hop/0/10", "tok");
  EXPECT_TRUE(ten) << ten.error();
  auto eleven = request_share_list(server.base_url() + "/hop/0/11", "tok");
  ASSERT_FALSE(eleven);
  // The check stops at /hop/ and so leaves open which hop the error names.
  EXPECT_TRUE(eleven.error().starts_with("network error: error following redirect for url (" +
                                         server.base_url() + "/hop/"))
      << eleven.error();
}

TEST(ServiceNetworkFailure, RedirectToAnotherSchemeCannotBeFollowed) {
  LoopbackHttpServer server;
  server.server.Get("/api/shares", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    // The address is well formed, so it is the scheme that stops the client, and the error is one
    // of following rather than of sending.
    response.set_header("Location", "ftp://127.0.0.1/x");
  });
  server.start();
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("network error: error following redirect for url ("))
      << list.error();
}

TEST(ServiceNetworkFailure, StalledServerRunsOutOfTime) {
  RawTcpServer server([](int connection) {
    RawTcpServer::read_request_head(connection);
    char c;
    // recv gives 0 when the client closes and a negative value on an error; both end the loop. If
    // the handler returned at once, the close would turn this into a sending failure instead of a
    // timeout.
    while (::recv(connection, &c, 1, 0) >
           0) {  // hold the connection open until the client gives up
    }
  });
  // The connection is accepted at once, so it is the stall limit of one second that runs out; the
  // short limits also keep the test short.
  auto list = request_share_list(
      server.base_url(), "tok",
      HttpOptions{.connect = std::chrono::milliseconds(1000), .stall = std::chrono::seconds(1)});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("network error: request timed out for url (" +
                                       server.base_url() + "/api/shares)"))
      << list.error();
}

TEST(ServiceNetworkFailure, ProxyRefusingTheTunnelIsASendingFailure) {
  RawTcpServer proxy([](int connection) {
    RawTcpServer::read_request_head(connection);  // CONNECT service.invalid:443
    // The proxy's refusal of the CONNECT request. It must not be taken for the service's own
    // answer, or a 502 with an empty body would come out as a parse error.
    const char answer[] = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
    (void)::send(connection, answer, sizeof answer - 1, 0);
  });
  EnvironmentOverride environment;
  // Both spellings are set, so a proxy already named in the environment under either one cannot
  // take this one's place.
  environment.set("https_proxy", proxy.base_url()).set("HTTPS_PROXY", proxy.base_url());
  // Names under .invalid are reserved and never resolve, so no real host can answer in place of
  // the proxy.
  auto list = request_share_list("https://service.invalid", "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "network error: error sending request for url (https://service.invalid/api/shares)");
}

TEST(ServiceNetworkFailure, UploadAnswerMayTakeLongerThanTheStallLimitButNotForever) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "f", std::string(64 * 1024, 'x'));
  auto file = InputFile::open(scratch / "f");
  ASSERT_TRUE(file);
  LoopbackHttpServer server;
  server.server.Post("/api/shares", [](const httplib::Request&, httplib::Response& response) {
    // Longer than the stall limit of one second used in both calls below, and well within the 30
    // seconds that the first call allows for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // storing the file
    response.set_content(
        R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})",
        "application/json");
  });
  server.start();
  using std::chrono::seconds;
  // Once the form is sent, the wait for the answer has a limit of its own: 2.5 seconds of silence
  // pass here, although the stall limit is 1 second.
  auto stored =
      request_file_share(server.base_url(), "tok", "f", *file,
                         HttpOptions{.stall = seconds(1), .answer_after_upload = seconds(30)});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->share.code, "c");

  // The same upload with only the answer's limit lowered to 1 second, below the 2.5 the server
  // takes, so this limit alone decides the outcome.
  auto given_up =
      request_file_share(server.base_url(), "tok", "f", *file,
                         HttpOptions{.stall = seconds(1), .answer_after_upload = seconds(1)});
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().starts_with("network error: request timed out for url ("))
      << given_up.error();
}

TEST(ServiceNetworkFailure, TokenWithLineBreakOrNulIsNeverSent) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  // A line break would end the Authorization line and turn the rest of the token into a header of
  // its own, here X-Injected. A carriage return or a line feed alone is refused as well. The last
  // token needs its length of 3, or it would end at the zero byte and be an ordinary "a".
  for (std::string token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\rb"), std::string("a\0b", 3)}) {
    auto list = request_share_list(service.base_url(), token);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("network error: ")) << list.error();
  }
  // The service would have answered with success, so an empty record shows that the tokens were
  // refused before anything was sent.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
