// The desktop's proxy settings on Linux: with no proxy variable in the environment the requests
// take GIO's proxy for their address, here from GNOME's settings (org.gnome.system.proxy in a
// GSettings backend of the test's own): a named proxy, its bypass list, an auto-configuration
// (PAC) file served on loopback; the environment still comes first. The companion is told of the
// proxy the program found, as the development companion's environment shows.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/commands.hpp"
#include "dev_service_process.hpp"
#include "loopback.hpp"
#include "proxies.hpp"
#include "tunnel/companion.hpp"

namespace {

using namespace proxy_test;

// GIO picks GNOME's resolver under a GNOME desktop; its settings live in this process's memory.
const bool kGnomeDesktop = [] {
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

struct DesktopProxy {
  const char* mode = "none";  // "none", "manual" or "auto"
  std::string host;
  int port = 0;
  std::vector<std::string> ignore_hosts;
  std::string autoconfig_url;
};

// Sets the desktop's proxy as its settings panel would, and lets the resolver hear of it.
void set_desktop_proxy(const DesktopProxy& desired) {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(proxy, "http");
  std::vector<const char*> ignore;
  for (const auto& host : desired.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  g_settings_set_strv(proxy, "ignore-hosts", ignore.data());
  g_settings_set_string(proxy, "autoconfig-url", desired.autoconfig_url.c_str());
  g_settings_set_string(http, "host", desired.host.c_str());
  g_settings_set_int(http, "port", desired.port);
  g_settings_set_string(proxy, "mode", desired.mode);
  g_settings_sync();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(http);
  g_object_unref(proxy);
}

class DesktopProxySettings : public ProxyTest {
 protected:
  ~DesktopProxySettings() override { set_desktop_proxy({}); }

  // Logs in and lists the shares at the development service.
  void login_and_list() {
    AppState state;
    ProxyTest::login_and_list(state, {service.base_url(), std::unexpected(std::string("none"))});
  }
  std::vector<std::string> expected_requests() const {
    return {"TCP_MISS/200 POST " + service.base_url() + "/api/login -",
            "TCP_MISS/200 GET " + service.base_url() + "/api/shares -"};
  }
  DevServiceProcess service{(scratch / "service").string()};
};

TEST_F(DesktopProxySettings, NamedProxyCarriesTheRequests) {
  Squid squid(scratch / "squid", SignIn::none);
  set_desktop_proxy({"manual", "127.0.0.1", squid.port(), {}, ""});
  login_and_list();
  EXPECT_EQ(squid.requests(2), expected_requests());
}

TEST_F(DesktopProxySettings, AddressOnTheBypassListIsReachedDirectly) {
  Squid squid(scratch / "squid", SignIn::none);
  set_desktop_proxy({"manual", "127.0.0.1", squid.port(), {"example.com", "127.0.0.0/8"}, ""});
  login_and_list();
  EXPECT_EQ(squid.requests(0), std::vector<std::string>{});
}

TEST_F(DesktopProxySettings, EnvironmentsProxyComesFirst) {
  Squid desktops(scratch / "desktops", SignIn::none);
  Squid environments(scratch / "environments", SignIn::none);
  set_desktop_proxy({"manual", "127.0.0.1", desktops.port(), {}, ""});
  environment.set("http_proxy", environments.url());
  login_and_list();
  EXPECT_EQ(environments.requests(2), expected_requests());
  EXPECT_EQ(desktops.requests(), std::vector<std::string>{});
}

// A session bus of the test's own, on which GNOME's resolver asks the PAC runner service
// (glib-pacrunner, started by the bus) to run the auto-configuration file.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& folder) {
    fs::path socket = folder / "session-bus";
    daemon_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + socket.string()},
        std::map<std::string, std::string>{}, folder / "session-bus.out");
    for (int tries = 0; tries < 200 && !fs::exists(socket); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!fs::exists(socket))
      throw std::runtime_error("the session bus did not start: " +
                               read_file_bytes(folder / "session-bus.out"));
    environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    // GIO's shared connection to it would end this process when the bus goes at the test's end.
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection_) throw std::runtime_error("cannot connect to the session bus");
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~SessionBus() { g_object_unref(connection_); }

 private:
  std::unique_ptr<ChildProgram> daemon_;
  EnvironmentOverride environment_;
  GDBusConnection* connection_ = nullptr;
};

TEST_F(DesktopProxySettings, AutoConfigurationFileNamesTheProxy) {
  SessionBus bus(scratch.path());
  Squid squid(scratch / "squid", SignIn::none);
  LoopbackHttpServer pac;
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  return \"PROXY 127.0.0.1:" +
      std::to_string(squid.port()) + "\";\n}\n";
  pac.server.Get("/proxy.pac", [&script](const httplib::Request&, httplib::Response& response) {
    response.set_content(script, "application/x-ns-proxy-autoconfig");
  });
  pac.start();
  set_desktop_proxy({"auto", "", 0, {}, pac.base_url() + "/proxy.pac"});
  login_and_list();
  EXPECT_EQ(squid.requests(2), expected_requests());
}

// The proxy variables of the development companion started as a tunnel starts it, as the system
// shows its environment.
std::string companions_proxy_variables() {
  StartedCompanion companion = [] {
    auto started = start_companion(fs::path(ZORV_BUILD_DIR) / "resources" / "zorv.exe", 8080,
                                   "token", "http://127.0.0.1:47811", std::chrono::seconds(15));
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }();
  std::istringstream environment(
      read_file_bytes("/proc/" + std::to_string(companion.child.pid()) + "/environ"));
  (void)end_companion(companion.child);
  std::string told;
  for (std::string variable; std::getline(environment, variable, '\0');)
    for (const char* name :
         {"HTTPS_PROXY=", "HTTP_PROXY=", "NO_PROXY=", "https_proxy=", "http_proxy=", "no_proxy="})
      if (variable.starts_with(name)) told += (told.empty() ? "" : " ") + variable;
  return told;
}

TEST_F(DesktopProxySettings, CompanionIsToldOfTheProxyFoundForTheService) {
  set_desktop_proxy({"manual", "proxy.example", 3128, {"example.com"}, ""});
  // The service of these tests lives on 127.0.0.1, so that address is left out of NO_PROXY.
  EXPECT_EQ(companions_proxy_variables(),
            "HTTPS_PROXY=http://proxy.example:3128 HTTP_PROXY=http://proxy.example:3128 "
            "NO_PROXY=localhost,::1");

  // What the user's environment sets reaches the companion unchanged.
  environment.set("HTTPS_PROXY", "http://users-own.example:8080").set("no_proxy", "corp.example");
  EXPECT_EQ(companions_proxy_variables(),
            "HTTPS_PROXY=http://users-own.example:8080 no_proxy=corp.example "
            "HTTP_PROXY=http://proxy.example:3128");

  // Without a proxy for the service nothing is added.
  environment.unset("HTTPS_PROXY").unset("no_proxy");
  set_desktop_proxy({"manual", "proxy.example", 3128, {"127.0.0.1"}, ""});
  EXPECT_EQ(companions_proxy_variables(), "");
}

}  // namespace
