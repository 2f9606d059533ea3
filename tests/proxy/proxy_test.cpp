// The service's requests through real proxies (squid on loopback): open, Basic with the
// credentials of the environment's proxy URL, Negotiate as the logged-on user with a Kerberos
// ticket, NTLM with the URL's credentials. Login, the share list and a 1 MiB upload go through
// each, as the proxy's access log shows: to the development service (plain http, which the proxy
// forwards) and to an https service (the service's real kind, through a CONNECT tunnel). A proxy
// that still refuses gives the network error naming its 407.
#include <gtest/gtest.h>

#include <random>
#include <span>

#include "commands/commands.hpp"
#include "dev_service_process.hpp"
#include "loopback.hpp"
#include "proxies.hpp"
#include "service/service_client.hpp"

namespace {

using namespace proxy_test;

using ThroughProxy = ProxyTest;

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct ProxyKind {
  const char* name;
  SignIn sign_in;
  const char* credentials;  // written in the proxy URL
  bool ticket;              // the user holds a Kerberos ticket
  const char* user;         // as the proxy logs it
};

const ProxyKind kProxyKinds[] = {
    {"open", SignIn::none, "", false, "-"},
    {"Basic, credentials in the URL", SignIn::basic, "zorv:zorv-password@", false, "zorv"},
    {"Negotiate, the logged-on user's ticket", SignIn::negotiate, "", true, "zorv@ZORV.TEST"},
    // squid's stand-in NTLM helper takes any user and logs it in a form of its own.
    {"NTLM, credentials in the URL", SignIn::ntlm, "zorv:zorv-password@", false, nullptr},
};

// The squid of one kind, with its realm and the user's ticket where it signs in by Negotiate.
struct ProxyOfKind {
  ProxyOfKind(const fs::path& folder, const ProxyKind& kind) {
    if (kind.sign_in == SignIn::negotiate) realm.emplace(folder / "realm");
    if (kind.ticket) realm->kinit();
    squid.emplace(folder / "squid", kind.sign_in, realm ? &*realm : nullptr);
  }
  std::optional<KerberosRealm> realm;
  std::optional<Squid> squid;
};

// The logged requests, each line's user replaced by "<signed in>" where the kind names none.
std::vector<std::string> with_users_of(const ProxyKind& kind, std::vector<std::string> lines) {
  if (kind.user) return lines;
  for (auto& line : lines) {
    std::size_t user = line.rfind(' ') + 1;
    if (line.substr(user) != "-") line = line.substr(0, user) + "<signed in>";
  }
  return lines;
}

TEST_F(ThroughProxy, LoginListAndUploadPassThroughEachKindOfProxy) {
  DevServiceProcess service((scratch / "service").string());
  const std::string file = random_bytes(1024 * 1024);
  write_file_bytes(scratch / "one-mebibyte.bin", file);
  // A proxy that forwards plain http gets the URL's credentials as Basic; NTLM is for tunnels
  // (the service's real address is https, below).
  for (const auto& kind : std::span(kProxyKinds).first(3)) {
    SCOPED_TRACE(kind.name);
    ProxyOfKind proxy(scratch / ("http-" + std::to_string(&kind - kProxyKinds)), kind);
    EnvironmentOverride variables;
    variables.set("http_proxy", proxy.squid->url(kind.credentials));

    AppState state;
    AppEnv env{service.base_url(), std::unexpected(std::string("no resources in these tests"))};
    ASSERT_NO_FATAL_FAILURE(login_and_list(state, env));
    auto share = create_file_share(state, env, (scratch / "one-mebibyte.bin").string());
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(read_file_bytes(scratch / "service/files" / share->code), file);

    const std::string user = kind.user;
    EXPECT_EQ(proxy.squid->requests(3, "200"),
              (std::vector<std::string>{
                  "TCP_MISS/200 POST " + service.base_url() + "/api/login " + user,
                  "TCP_MISS/200 GET " + service.base_url() + "/api/shares " + user,
                  "TCP_MISS/200 POST " + service.base_url() + "/api/shares " + user}));
  }
}

TEST_F(ThroughProxy, ProxyThatStillRefusesFailsTheCallNamingItsAnswer) {
  struct Refusal {
    const char* name;
    SignIn sign_in;
    const char* credentials;
  };
  const Refusal refusals[] = {
      {"Basic, no credentials", SignIn::basic, ""},
      {"Basic, a wrong password", SignIn::basic, "zorv:not-the-password@"},
      {"Negotiate, no ticket", SignIn::negotiate, ""},
  };
  DevServiceProcess service((scratch / "service").string());
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    std::optional<KerberosRealm> realm;
    if (refusal.sign_in == SignIn::negotiate) realm.emplace(scratch / "realm");
    Squid squid(scratch / (std::string("squid-") + std::to_string(&refusal - refusals)),
                refusal.sign_in, realm ? &*realm : nullptr);
    EnvironmentOverride proxy;
    proxy.set("http_proxy", squid.url(refusal.credentials));

    AppState state;
    AppEnv env{service.base_url(), std::unexpected(std::string("no resources in these tests"))};
    auto logged_in = login(state, env, "demo@zorv.dev", "demo1234");
    ASSERT_FALSE(logged_in);
    EXPECT_EQ(logged_in.error(), "network error: error sending request for url (" +
                                     service.base_url() +
                                     "/api/login): proxy refused the request, response 407");
    EXPECT_TRUE(squid.requests(0, "200").empty());
  }
}

// An https server on 127.0.0.1 with a certificate made for the test: it answers every login, an
// empty share list, and an upload with a share whose code is the size of the file it received.
class LoopbackHttpsService {
 public:
  explicit LoopbackHttpsService(const fs::path& folder)
      : certificate_((folder / "cert.pem").string()), key_((folder / "key.pem").string()) {
    run_or_throw(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_ + "' -out '" + certificate_ + "'");
    server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
    server_->Post("/api/login", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"success":true,"data":{"token":"tunnelled"}})", "application/json");
    });
    server_->Get("/api/shares", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"success":true,"data":[]})", "application/json");
    });
    server_->Post("/api/shares", [](const httplib::Request& request, httplib::Response& response) {
      std::size_t size = 0;
      for (const auto& [name, part] : request.files) size += part.content.size();
      response.set_content(R"({"success":true,"data":{"share":{"code":")" + std::to_string(size) +
                               R"(","url":"u","kind":"file"}}})",
                           "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpsService() {
    server_->stop();
    thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  HttpOptions trusting_it() const {
    HttpOptions options;
    options.trusted_certificates_file = certificate_;
    return options;
  }

 private:
  std::string certificate_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ThroughProxy, HttpsServiceIsReachedThroughATunnelOfEachKindOfProxy) {
  LoopbackHttpsService service(scratch.path());
  write_file_bytes(scratch / "one-mebibyte.bin", random_bytes(1024 * 1024));
  auto file = InputFile::open(scratch / "one-mebibyte.bin");
  ASSERT_TRUE(file) << file.error();
  for (const auto& kind : kProxyKinds) {
    SCOPED_TRACE(kind.name);
    ProxyOfKind proxy(scratch / ("https-" + std::to_string(&kind - kProxyKinds)), kind);
    EnvironmentOverride variables;
    variables.set("https_proxy", proxy.squid->url(kind.credentials));

    auto logged_in =
        request_login(service.base_url(), "demo@zorv.dev", "demo1234", service.trusting_it());
    ASSERT_TRUE(logged_in) << logged_in.error();
    EXPECT_EQ(logged_in->token, "tunnelled");
    auto shares = request_share_list(service.base_url(), "tunnelled", service.trusting_it());
    ASSERT_TRUE(shares) << shares.error();
    auto share = request_file_share(service.base_url(), "tunnelled", "one-mebibyte.bin", *file,
                                    service.trusting_it());
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(share->share.code, std::to_string(1024 * 1024));

    std::string tunnel =
        "TCP_TUNNEL/200 CONNECT " + service.host() + " " + (kind.user ? kind.user : "<signed in>");
    EXPECT_EQ(with_users_of(kind, proxy.squid->requests(3, "200")),
              (std::vector<std::string>{tunnel, tunnel, tunnel}));
  }
}

TEST_F(ThroughProxy, TunnelRefusedWithoutTheLoggedOnUsersTicketNamesTheAnswer) {
  LoopbackHttpsService service(scratch.path());
  KerberosRealm realm(scratch / "realm");
  Squid squid(scratch / "squid", SignIn::negotiate, &realm);
  environment.set("https_proxy", squid.url());

  auto refused =
      request_login(service.base_url(), "demo@zorv.dev", "demo1234", service.trusting_it());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "network error: error sending request for url (" + service.base_url() +
                                 "/api/login): CONNECT tunnel failed, response 407");
  EXPECT_TRUE(squid.requests(0, "200").empty());
}

}  // namespace
