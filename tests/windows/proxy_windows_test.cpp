// The proxy on Windows: the Internet Settings proxy (as WinHTTP's proxy functions read it) carries
// the service's requests, with its bypass list and per-scheme entries; the environment's proxy
// variables come first. A proxy that asks for a sign-in is answered as the logged-on user through
// SSPI, never with a password-bearing scheme; credentials in the proxy's address go as written.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "service/service_client.hpp"
#include "test_support.hpp"

namespace {

// A proxy that records the request line of each request and answers it with an empty share list.
class RecordingProxy {
 public:
  std::vector<std::string> request_lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }
  std::string address() const { return server_.base_url().substr(std::string("http://").size()); }

 private:
  RawTcpServer server_{[this](int connection) {
    std::string head = RawTcpServer::read_request_head(connection);
    {
      std::lock_guard hold(mutex_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string body = R"({"success":true,"data":[]})";
    RawTcpServer::send_text(connection,
                            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  }};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A proxy that wants a sign-in: a request without "Proxy-Authorization" is answered 407, offering
// Negotiate, NTLM and Basic; one with the expected Basic credentials gets an empty share list. It
// records the scheme of each request's Proxy-Authorization ("-" for none).
class SigningInProxy {
 public:
  explicit SigningInProxy(std::string accepted) : accepted_(std::move(accepted)) {}
  std::vector<std::string> schemes() {
    std::lock_guard hold(mutex_);
    return schemes_;
  }
  std::string address() const { return server_.base_url().substr(std::string("http://").size()); }

 private:
  std::string accepted_;
  RawTcpServer server_{[this](int connection) {
    std::string head = RawTcpServer::read_request_head(connection);
    std::string credentials;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (_strnicmp(line.c_str(), "Proxy-Authorization: ", 21) == 0) credentials = line.substr(21);
    }
    {
      std::lock_guard hold(mutex_);
      schemes_.push_back(credentials.empty() ? "-" : credentials.substr(0, credentials.find(' ')));
    }
    if (credentials == accepted_) {
      const std::string body = R"({"success":true,"data":[]})";
      RawTcpServer::send_text(connection,
                              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    RawTcpServer::send_text(connection,
                            "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }};
  std::mutex mutex_;
  std::vector<std::string> schemes_;
};

// The Internet Settings as the system keeps them: the binary DefaultConnectionSettings value.
void set_internet_settings_proxy(const std::string& proxy, const std::string& bypass,
                                 const std::string& script = "") {
  static std::uint32_t counter = 1;
  std::string blob;
  auto put = [&](std::uint32_t value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
  put(0x46);
  put(counter++);
  put(0x1 | (proxy.empty() ? 0 : 0x2) | (script.empty() ? 0 : 0x4));  // direct, named, script
  put(static_cast<std::uint32_t>(proxy.size()));
  blob += proxy;
  put(static_cast<std::uint32_t>(bypass.size()));
  blob += bypass;
  put(static_cast<std::uint32_t>(script.size()));  // the configuration script's address
  blob += script;
  blob.append(32, '\0');
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(
                HKEY_CURRENT_USER,
                L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size())),
      ERROR_SUCCESS);
  ::RegCloseKey(key);
}

class InternetSettingsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) env.unset(name);
  }
  void TearDown() override { set_internet_settings_proxy("", ""); }
  EnvironmentOverride env;
  const std::string service = "http://service.invalid";
};

TEST_F(InternetSettingsProxy, CarriesTheRequest) {
  RecordingProxy proxy;
  set_internet_settings_proxy(proxy.address(), "");
  auto list = request_share_list(service, "tok");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET http://service.invalid/api/shares HTTP/1.1"});
}

TEST_F(InternetSettingsProxy, PerSchemeEntryIsChosenByTheRequestsScheme) {
  RecordingProxy for_http, for_https;
  set_internet_settings_proxy("https=" + for_https.address() + ";http=" + for_http.address(), "");
  ASSERT_TRUE(request_share_list(service, "tok"));
  EXPECT_EQ(for_http.request_lines().size(), 1u);
  EXPECT_TRUE(for_https.request_lines().empty());
}

TEST_F(InternetSettingsProxy, EnvironmentProxyComesFirst) {
  RecordingProxy settings, environment;
  set_internet_settings_proxy(settings.address(), "");
  env.set("http_proxy", "http://" + environment.address());
  ASSERT_TRUE(request_share_list(service, "tok"));
  EXPECT_EQ(environment.request_lines().size(), 1u);
  EXPECT_TRUE(settings.request_lines().empty());
}

// Wine's SSPI has no domain to sign in to (its NTLM needs Samba's winbind), so the proxy refuses
// here; what shows is that no password-bearing scheme is tried and the 407 is named.
TEST_F(InternetSettingsProxy, ProxyAskingForSignInGetsTheLoggedOnUserOnly) {
  SigningInProxy proxy("Basic dXNlcjpwYXNzd29yZA==");
  set_internet_settings_proxy(proxy.address(), "");
  auto list = request_share_list(service, "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "network error: error sending request for url (http://service.invalid/api/shares): "
            "proxy refused the request, response 407");
  auto schemes = proxy.schemes();
  std::string tried;
  for (const auto& scheme : schemes) tried += " " + scheme;
  RecordProperty("schemes_tried", tried);
  ASSERT_FALSE(schemes.empty());
  EXPECT_EQ(schemes.front(), "-");
  for (const auto& scheme : schemes)
    EXPECT_TRUE(scheme == "-" || scheme == "NTLM" || scheme == "Negotiate") << scheme;
}

TEST_F(InternetSettingsProxy, CredentialsInTheProxysAddressAreSentAsWritten) {
  SigningInProxy proxy("Basic dXNlcjpwYXNzd29yZA==");  // user:password
  env.set("http_proxy", "http://user:password@" + proxy.address());
  auto list = request_share_list(service, "tok");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(proxy.schemes(), std::vector<std::string>{"Basic"});
}

TEST_F(InternetSettingsProxy, ConfigurationScriptNamesTheProxy) {
  RecordingProxy proxy;
  RawTcpServer script_server([&proxy](int connection) {
    RawTcpServer::read_request_head(connection);
    const std::string script =
        "function FindProxyForURL(url, host) { return \"PROXY " + proxy.address() + "\"; }";
    RawTcpServer::send_text(connection,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig"
                            "\r\nContent-Length: " +
                                std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" +
                                script);
  });
  set_internet_settings_proxy("", "", script_server.base_url() + "/proxy.pac");
  auto list = request_share_list(service, "tok");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET http://service.invalid/api/shares HTTP/1.1"});
}

TEST_F(InternetSettingsProxy, BypassListSendsTheRequestDirectly) {
  RecordingProxy proxy;
  set_internet_settings_proxy(proxy.address(), "*.example;*.INVALID");
  auto list = request_share_list(service, "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "network error: error sending request for url (http://service.invalid/api/shares)");
  EXPECT_TRUE(proxy.request_lines().empty());
}

}  // namespace
