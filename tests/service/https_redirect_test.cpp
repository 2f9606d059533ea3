// Redirects between https and plain http, against a loopback https server with a certificate made
// for the test: a request that a redirect would repeat with its body (a password, a file) is never
// sent from https to plain http; the redirects that drop the body, and those that stay on https
// or go up to it, are followed as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "scripted_service.hpp"
#include "service/service_client.hpp"
#include "test_support.hpp"

namespace {

// An https server on 127.0.0.1 whose certificate names that address. Requests for a path given to
// redirect() are redirected; any other request is answered with `answer` and its body kept.
class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const ScratchFolder& scratch)
      : certificate_((scratch / "cert.pem").string()), key_((scratch / "key.pem").string()) {
    std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_ + "' -out '" + certificate_ + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
      throw std::runtime_error("openssl cannot make a certificate");
    server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard hold(mutex_);
      if (auto redirect = redirects_.find(request.path); redirect != redirects_.end()) {
        response.status = redirect->second.first;
        response.set_header("Location", redirect->second.second);
        return;
      }
      bodies_.push_back(request.method + " " + request.path + " " + request.body);
      response.set_content(answer, "application/json");
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpsServer() {
    server_->stop();
    thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void redirect(const std::string& path, int status, const std::string& location) {
    std::lock_guard hold(mutex_);
    redirects_[path] = {status, location};
  }
  const std::string& certificate() const { return certificate_; }
  // "<method> <path> <body>" of every request answered (not redirected).
  std::vector<std::string> bodies() {
    std::lock_guard hold(mutex_);
    return bodies_;
  }
  std::string answer;

 private:
  std::string certificate_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
};

// A base URL of `secure` whose request for `path` is redirected with `status` to `target` + `path`.
std::string redirecting(LoopbackHttpsServer& secure, int status, const std::string& target,
                        const std::string& path) {
  static int made = 0;
  std::string prefix = "/redirect-" + std::to_string(++made);
  secure.redirect(prefix + path, status, target + path);
  return secure.base_url() + prefix;
}

// The https server, and the client's options that trust its certificate.
class HttpsRedirects : public ::testing::Test {
 protected:
  HttpsRedirects() {
    secure.answer = R"({"success":true,"data":{"token":"from-https"}})";
    trust_test_certificate.trusted_certificates_file = secure.certificate();
  }
  ScratchFolder scratch;
  LoopbackHttpsServer secure{scratch};
  HttpOptions trust_test_certificate;
};

TEST_F(HttpsRedirects, BodyIsNeverRepeatedFromHttpsToPlainHttpButOtherRedirectsAreFollowed) {
  struct Case {
    const char* name;
    int status;
    bool to_plain;  // else to the https server's own /final path
    bool followed;
    std::string sent_to_target;  // what the target received: "<method> <body part>" or nothing
  };
  const Case cases[] = {
      {"307 to http", 307, true, false, ""},
      {"308 to http", 308, true, false, ""},
      {"302 to http drops the body", 302, true, true, "GET "},
      {"303 to http drops the body", 303, true, true, "GET "},
      {"307 within https", 307, false, true, "POST {\"email\":\"a@b\",\"password\":\"secret\"}"},
  };
  for (const Case& c : cases) {
    ScriptedService plain;
    plain.answer_with(200, R"({"success":true,"data":{"token":"from-http"}})");
    std::string target = c.to_plain ? plain.base_url() : secure.base_url() + "/final";
    std::string base = redirecting(secure, c.status, target, "/api/login");
    auto before = secure.bodies().size();

    auto login = request_login(base, "a@b", "secret", trust_test_certificate);

    if (!c.followed) {
      ASSERT_FALSE(login) << c.name;
      EXPECT_EQ(login.error(),
                "network error: error following redirect for url (" + base + "/api/login)")
          << c.name;
      EXPECT_TRUE(plain.requests().empty()) << c.name << ": the password went out in clear text";
      continue;
    }
    ASSERT_TRUE(login) << c.name << ": " << login.error();
    if (c.to_plain) {
      auto requests = plain.requests();
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0].method + " " + requests[0].body, c.sent_to_target) << c.name;
      EXPECT_EQ(requests[0].header("Content-Length"), "<absent>") << c.name;
    } else {
      auto bodies = secure.bodies();
      ASSERT_EQ(bodies.size(), before + 1) << c.name;
      EXPECT_EQ(bodies.back(), "POST /final/api/login {\"email\":\"a@b\",\"password\":\"secret\"}")
          << c.name;
    }
  }
}

TEST_F(HttpsRedirects, FileIsNeverRepeatedFromHttpsToPlainHttp) {
  write_file_bytes(scratch / "secret.txt", std::string(200000, 's'));
  auto file = InputFile::open(scratch / "secret.txt");
  ASSERT_TRUE(file) << file.error();

  for (int status : {307, 308}) {
    ScriptedService plain;
    std::string base = redirecting(secure, status, plain.base_url(), "/api/shares");
    auto created = request_file_share(base, "tok", "secret.txt", *file, trust_test_certificate);
    ASSERT_FALSE(created) << status;
    EXPECT_EQ(created.error(),
              "network error: error following redirect for url (" + base + "/api/shares)");
    EXPECT_TRUE(plain.requests().empty()) << status << ": the file went out in clear text";
  }
}

TEST_F(HttpsRedirects, RepeatedRequestGoesUpFromPlainHttpToHttps) {
  ScriptedService plain;
  plain.redirect("/api/login", 307, secure.base_url() + "/api/login");

  auto login = request_login(plain.base_url(), "a@b", "secret", trust_test_certificate);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->token, "from-https");
  EXPECT_EQ(secure.bodies(), std::vector<std::string>{
                                 "POST /api/login {\"email\":\"a@b\",\"password\":\"secret\"}"});
}

}  // namespace
