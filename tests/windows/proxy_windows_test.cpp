// The proxy on Windows: the Internet Settings proxy (as WinHTTP's proxy functions read it) carries
// the service's requests, with its bypass list and per-scheme entries; the environment's proxy
// variables come first.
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

// The Internet Settings as the system keeps them: the binary DefaultConnectionSettings value.
void set_internet_settings_proxy(const std::string& proxy, const std::string& bypass) {
  static std::uint32_t counter = 1;
  std::string blob;
  auto put = [&](std::uint32_t value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
  put(0x46);
  put(counter++);
  put(proxy.empty() ? 0x1 : 0x3);  // direct, and a named proxy
  put(static_cast<std::uint32_t>(proxy.size()));
  blob += proxy;
  put(static_cast<std::uint32_t>(bypass.size()));
  blob += bypass;
  put(0);  // no configuration script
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
