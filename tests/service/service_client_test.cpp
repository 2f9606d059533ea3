// The service client against loopback servers: request forms as the server receives them, the
// envelope decoding and resolution table, and the failure texts of the network and body reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_service.hpp"
#include "service/service_client.hpp"
#include "test_support.hpp"

namespace {

const std::string kParseError = "parse error: error decoding response body";

// ---- request forms ----

TEST(ServiceRequestForm, LoginPostsCompactJsonWithoutCredentialOrUserAgent) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":{"token":"t"}})");
  ASSERT_TRUE(request_login(service.base_url(), " Demo@Zorv.dev ", "p\"w\\ö/"));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/login");
  EXPECT_EQ(r.body, "{\"email\":\" Demo@Zorv.dev \",\"password\":\"p\\\"w\\\\ö/\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("User-Agent"), "<absent>");
  EXPECT_EQ(r.header("Authorization"), "<absent>");
  EXPECT_EQ(r.header("Expect"), "<absent>");
}

TEST(ServiceRequestForm, ShareListIsGetWithBearerTokenAndNoBody) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  ASSERT_TRUE(request_share_list(service.base_url(), "tok en"));
  auto r = service.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/shares");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok en");
  EXPECT_EQ(r.header("Content-Type"), "<absent>");
  EXPECT_EQ(r.header("User-Agent"), "<absent>");
  EXPECT_EQ(r.body, "");
}

class UploadForm : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  ScriptedService service;
  void SetUp() override {
    service.answer_with(200, R"({"success":true,"data":{"share":{"code":"c1","url":"u1","kind":"file"}}})");
  }
  // Uploads `contents` under `file_name` and checks the body byte for byte as the server got it.
  void expect_exact_upload(const std::string& contents, const std::string& file_name,
                           const std::string& name_in_header) {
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
    std::string boundary = content_type.substr(prefix.size());
    EXPECT_EQ(r.body, "--" + boundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" +
                          name_in_header + "\"\r\n\r\n" + contents + "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Expect"), "<absent>");
  }
};

TEST_F(UploadForm, OnePartNamedFileWithBytesUnchangedAndNoContentType) {
  std::string binary("\0\r\n--x\r\n\xff\xfe", 11);
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>(i * 7);
  expect_exact_upload(binary, "report.pdf", "report.pdf");
}

TEST_F(UploadForm, ZeroByteFileIsAnEmptyPart) { expect_exact_upload("", "empty.txt", "empty.txt"); }

TEST_F(UploadForm, QuotesAndLineBreaksInFileNameArePercentEscaped) {
  expect_exact_upload("x", "a\"b\r\nc 名.txt", "a%22b%0D%0Ac 名.txt");
}

TEST_F(UploadForm, RedirectThatKeepsTheMethodSendsTheWholeBodyAgain) {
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
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].target, "/api/shares");
  EXPECT_NE(requests[1].body.find("\r\n\r\n" + contents + "\r\n--"), std::string::npos);
}

// ---- decoding and resolution ----

struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  std::string expected;  // "token:<t>" for a login that succeeds, otherwise the error text
};

// Names the case in test listings (rather than dumping its bytes).
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class LoginAnswerDecoding : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(LoginAnswerDecoding, ResolvesToTokenOrErrorText) {
  const EnvelopeCase& c = GetParam();
  ScriptedService service;
  service.answer_with(c.status, c.body);
  auto login = request_login(service.base_url(), "a@b", "pw");
  EXPECT_EQ(login ? "token:" + login->token : login.error(), c.expected);
}

const std::string kBom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Table, LoginAnswerDecoding,
    ::testing::Values(
        EnvelopeCase{"SuccessWithData", 200, R"({"success":true,"data":{"token":"t1"}})", "token:t1"},
        EnvelopeCase{"EmptyTokenIsAToken", 200, R"({"success":true,"data":{"token":""}})", "token:"},
        EnvelopeCase{"ErrorStatusWithEnvelopeGivesServiceText", 500, R"({"success":false,"error":"bad password"})",
                     "bad password"},
        EnvelopeCase{"ChineseErrorTextUnchanged", 401, R"({"success":false,"error":"邮箱或密码错误\u0021"})",
                     "邮箱或密码错误!"},
        EnvelopeCase{"FailureWithoutError", 200, R"({"success":false})", "unknown API error"},
        EnvelopeCase{"FailureWithNullError", 200, R"({"success":false,"error":null})", "unknown API error"},
        EnvelopeCase{"FailureWithEmptyErrorText", 200, R"({"success":false,"error":""})", ""},
        EnvelopeCase{"SuccessWithoutData", 200, R"({"success":true})", "empty data in successful response"},
        EnvelopeCase{"SuccessWithNullData", 200, R"({"success":true,"data":null,"error":"x"})",
                     "empty data in successful response"},
        EnvelopeCase{"SuccessDataAndErrorGivesData", 200, R"({"success":true,"data":{"token":"t2"},"error":"no"})",
                     "token:t2"},
        EnvelopeCase{"FailureWithValidDataGivesErrorText", 200,
                     R"({"success":false,"data":{"token":"t"},"error":"denied"})", "denied"},
        EnvelopeCase{"ExtraKeysAnywhereAreSkipped", 200,
                     R"({"meta":{"a":[1,{"success":"x"}]},"success":true,"data":{"x":null,"token":"t3"},"n":1.5})",
                     "token:t3"},
        EnvelopeCase{"JsonWhiteSpaceAroundIsFine", 200, " \t\r\n{\"success\":true,\"data\":{\"token\":\"t4\"}}\n\r\t ",
                     "token:t4"},
        EnvelopeCase{"DataWithoutTokenBesideAnError", 400, R"({"success":false,"error":"x","data":{}})", kParseError},
        EnvelopeCase{"SuccessAsString", 200, R"({"success":"true","data":{"token":"t"}})", kParseError},
        EnvelopeCase{"SuccessMissing", 200, R"({"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"TokenAsNumber", 200, R"({"success":true,"data":{"token":5}})", kParseError},
        EnvelopeCase{"ErrorAsNumber", 200, R"({"success":false,"error":5})", kParseError},
        EnvelopeCase{"DataOfWrongForm", 200, R"({"success":true,"data":["t"]})", kParseError},
        EnvelopeCase{"TopLevelArray", 200, R"([{"success":true}])", kParseError},
        EnvelopeCase{"TrailingText", 200, R"({"success":true,"data":{"token":"t"}} x)", kParseError},
        EnvelopeCase{"TwoValues", 200, R"({"success":false}{"success":false})", kParseError},
        EnvelopeCase{"NonJsonWhiteSpaceAfter", 200, "{\"success\":true,\"data\":{\"token\":\"t\"}}\f", kParseError},
        EnvelopeCase{"ByteOrderMark", 200, kBom + R"({"success":true,"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"DuplicateSuccessKey", 200, R"({"success":false,"success":true,"data":{"token":"t"}})",
                     kParseError},
        EnvelopeCase{"DuplicateKeyInData", 200, R"({"success":true,"data":{"token":"a","token":"b"}})", kParseError},
        EnvelopeCase{"DuplicateKeyInSkippedObject", 200, R"({"success":true,"x":{"k":1,"k":2},"data":{"token":"t"}})",
                     kParseError},
        EnvelopeCase{"SameKeyInSiblingObjectsIsFine", 200,
                     R"({"success":true,"x":[{"k":1},{"k":2}],"data":{"token":"t5"}})", "token:t5"},
        EnvelopeCase{"Comment", 200, R"({"success":true,/*c*/"data":{"token":"t"}})", kParseError},
        EnvelopeCase{"InvalidUtf8InString", 200, "{\"success\":false,\"error\":\"\xff\"}", kParseError},
        EnvelopeCase{"HtmlErrorPage", 502, "<html><body>Bad Gateway</body></html>", kParseError},
        EnvelopeCase{"EmptyBody", 500, "", kParseError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShareListDecoding, ItemsInServiceOrderWithExtraKeysDropped) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[
      {"code":"b","url":"https://s/b","kind":"file","size":3},
      {"kind":"tunnel","url":"https://s/a","code":"a"}]})");
  auto list = request_share_list(service.base_url(), "tok");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<ShareItem>{{"b", "https://s/b", "file"}, {"a", "https://s/a", "tunnel"}}));
}

TEST(ShareListDecoding, OneIncompleteOrMistypedItemFailsTheWholeList) {
  ScriptedService service;
  for (const char* body : {
           R"({"success":true,"data":[{"code":"a","url":"u","kind":"file"},{"code":"b","url":"u"}]})",
           R"({"success":true,"data":[{"code":"a","url":"u","kind":null}]})",
           R"({"success":true,"data":[{"code":1,"url":"u","kind":"file"}]})",
           R"({"success":true,"data":["a"]})",
           R"({"success":true,"data":{"code":"a","url":"u","kind":"file"}})",
       }) {
    service.answer_with(200, body);
    auto list = request_share_list(service.base_url(), "tok");
    ASSERT_FALSE(list) << body;
    EXPECT_EQ(list.error(), kParseError) << body;
  }
}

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
  for (const char* body : {R"({"success":true,"data":{}})", R"({"success":true,"data":{"share":null}})",
                           R"({"success":true,"data":{"share":{"code":"c","url":"u"}}})",
                           R"({"success":true,"data":{"code":"c","url":"u","kind":"file"}})"}) {
    service.answer_with(200, body);
    auto created = request_file_share(service.base_url(), "tok", "f", *file);
    ASSERT_FALSE(created) << body;
    EXPECT_EQ(created.error(), kParseError) << body;
  }
}

// ---- network and body-reading failures ----

TEST(ServiceNetworkFailure, ConnectionRefusedNamesTheRequestUrl) {
  std::string base_url = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  auto login = request_login(base_url, "a@b", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "network error: error sending request for url (" + base_url + "/api/login)");
}

TEST(ServiceNetworkFailure, ConnectionClosedBeforeAnswerIsASendingFailure) {
  RawTcpServer server([](int connection) { RawTcpServer::read_request_head(connection); });
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "network error: error sending request for url (" + server.base_url() + "/api/shares)");
}

TEST(ServiceNetworkFailure, ConnectionDroppedMidBodyIsABodyReadFailure) {
  RawTcpServer server([](int connection) {
    RawTcpServer::read_request_head(connection);
    RawTcpServer::send_text(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":true,");
  });
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("parse error: error reading response body: ")) << list.error();
}

TEST(ServiceNetworkFailure, TenRedirectsAreFollowedAndTheEleventhIsRefused) {
  LoopbackHttpServer server;
  server.server.Get(R"(/hop/(\d+)/(\d+)/api/shares)", [](const httplib::Request& request, httplib::Response& response) {
    int hop = std::stoi(request.matches[1]), total = std::stoi(request.matches[2]);
    if (hop < total) {
      response.status = 302;
      response.set_header("Location", "/hop/" + std::to_string(hop + 1) + "/" + std::to_string(total) + "/api/shares");
    } else {
      response.set_content(R"({"success":true,"data":[]})", "application/json");
    }
  });
  server.start();
  auto ten = request_share_list(server.base_url() + "/hop/0/10", "tok");
  EXPECT_TRUE(ten) << ten.error();
  auto eleven = request_share_list(server.base_url() + "/hop/0/11", "tok");
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("network error: error following redirect for url (" + server.base_url() +
                                         "/hop/"))
      << eleven.error();
}

TEST(ServiceNetworkFailure, RedirectToAnotherSchemeCannotBeFollowed) {
  LoopbackHttpServer server;
  server.server.Get("/api/shares", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "ftp://127.0.0.1/x");
  });
  server.start();
  auto list = request_share_list(server.base_url(), "tok");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("network error: error following redirect for url (")) << list.error();
}

TEST(ServiceNetworkFailure, StalledServerRunsOutOfTime) {
  RawTcpServer server([](int connection) {
    RawTcpServer::read_request_head(connection);
    char c;
    while (::recv(connection, &c, 1, 0) > 0) {  // hold the connection open until the client gives up
    }
  });
  auto list = request_share_list(server.base_url(), "tok", HttpTimeLimits{.connect = std::chrono::milliseconds(1000),
                                                                          .stall = std::chrono::seconds(1)});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("network error: request timed out for url (" + server.base_url() +
                                       "/api/shares)"))
      << list.error();
}

TEST(ServiceNetworkFailure, ProxyRefusingTheTunnelIsASendingFailure) {
  RawTcpServer proxy([](int connection) {
    RawTcpServer::read_request_head(connection);  // CONNECT service.invalid:443
    const char answer[] = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
    (void)::send(connection, answer, sizeof answer - 1, 0);
  });
  EnvironmentOverride environment;
  environment.set("https_proxy", proxy.base_url()).set("HTTPS_PROXY", proxy.base_url());
  auto list = request_share_list("https://service.invalid", "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "network error: error sending request for url (https://service.invalid/api/shares)");
}

TEST(ServiceNetworkFailure, UploadAnswerMayTakeLongerThanTheStallLimitButNotForever) {
  ScratchFolder scratch;
  write_file_bytes(scratch / "f", std::string(64 * 1024, 'x'));
  auto file = InputFile::open(scratch / "f");
  ASSERT_TRUE(file);
  LoopbackHttpServer server;
  server.server.Post("/api/shares", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // storing the file
    response.set_content(R"({"success":true,"data":{"share":{"code":"c","url":"u","kind":"file"}}})",
                         "application/json");
  });
  server.start();
  using std::chrono::seconds;
  auto stored = request_file_share(server.base_url(), "tok", "f", *file,
                                   HttpTimeLimits{.stall = seconds(1), .answer_after_upload = seconds(30)});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->share.code, "c");

  auto given_up = request_file_share(server.base_url(), "tok", "f", *file,
                                     HttpTimeLimits{.stall = seconds(1), .answer_after_upload = seconds(1)});
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().starts_with("network error: request timed out for url (")) << given_up.error();
}

TEST(ServiceNetworkFailure, TokenWithLineBreakOrNulIsNeverSent) {
  ScriptedService service;
  service.answer_with(200, R"({"success":true,"data":[]})");
  for (std::string token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\0b", 3)}) {
    auto list = request_share_list(service.base_url(), token);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("network error: ")) << list.error();
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
