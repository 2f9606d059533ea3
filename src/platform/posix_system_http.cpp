#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "platform/system_http.hpp"

namespace {

struct StrvDeleter {
  void operator()(char** list) const { g_strfreev(list); }
};

bool libcurl_takes(const std::string& proxy) {
  for (const char* scheme :
       {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
    if (proxy.starts_with(scheme)) return true;
  return false;
}

}  // namespace

// GIO's default resolver: glib-networking's GNOME resolver under a GNOME desktop (its GSettings,
// PAC files through the glib-pacrunner service), libproxy's elsewhere (KDE's settings, PAC, WPAD);
// without glib-networking every address is direct.
std::optional<std::string> desktop_proxy_for_url(const std::string& url) {
  // One lookup at a time: requests run on several threads, and the resolver's modules and GLib's
  // allocator are then used by one of them at a time (the lookups are quick but for a PAC file's).
  static std::mutex one_at_a_time;
  std::lock_guard hold(one_at_a_time);
  GError* error = nullptr;
  std::unique_ptr<char*, StrvDeleter> proxies(
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error));
  if (!proxies) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The first choice that is not direct and that libcurl can use; "direct://" first means direct.
  for (char** entry = proxies.get(); *entry; ++entry) {
    std::string proxy = *entry;
    if (proxy == "direct://") return std::nullopt;
    // GIO's "socks" is any SOCKS version, SOCKS 5 first.
    if (proxy.starts_with("socks://")) proxy = "socks5" + proxy.substr(5);
    if (libcurl_takes(proxy)) return proxy;
  }
  return std::nullopt;
}

void add_system_certificate_check(CURL*) {}
