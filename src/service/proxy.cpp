#include "service/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/system_http.hpp"
#include "platform/this_process.hpp"

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(const std::string& url, CURLUPart which, unsigned flags) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string value = text;
  curl_free(text);
  return value;
}

// A variable as libcurl reads it (on Windows through the system, whatever the C runtime holds);
// an empty one is unset.
std::optional<std::string> set_variable(const char* name) {
  char* value = curl_getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text = value;
  curl_free(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Whether the proxy's address names a user (libcurl guesses "http://" when it has no scheme).
bool carries_credentials(const std::string& proxy) {
  return url_part(proxy, CURLUPART_USER, CURLU_GUESS_SCHEME).has_value();
}

bool libcurl_signs_in_through_sspi() {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) != 0;
}

}  // namespace

std::optional<std::string> environment_proxy_for_url(const std::string& url) {
  auto scheme = url_part(url, CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  if (*scheme == "https") {
    if (auto proxy = set_variable("https_proxy")) return proxy;
    if (auto proxy = set_variable("HTTPS_PROXY")) return proxy;
  } else if (*scheme == "http") {
    // libcurl ignores HTTP_PROXY: a CGI program would find the client's "Proxy:" header there.
    if (auto proxy = set_variable("http_proxy")) return proxy;
  }
  if (auto proxy = set_variable("all_proxy")) return proxy;
  return set_variable("ALL_PROXY");
}

std::optional<std::string> proxy_for_url(const std::string& url) {
  if (auto proxy = environment_proxy_for_url(url)) return proxy;
  return desktop_proxy_for_url(url);
}

bool use_proxy_for_url(CURL* handle, const std::string& url) {
  std::optional<std::string> proxy = environment_proxy_for_url(url);
  std::optional<std::string> desktop = proxy ? std::nullopt : desktop_proxy_for_url(url);
  curl_easy_setopt(handle, CURLOPT_PROXY, desktop ? desktop->c_str() : nullptr);
  if (desktop) proxy = desktop;

  if (!proxy) {
    // libcurl's defaults, which only a proxy would use.
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  } else if (carries_credentials(*proxy)) {
    // The URL's credentials, in whichever scheme the proxy asks for when it signs in a tunnel
    // (https). A request it forwards (plain http) would go out whole, body and all, before the
    // proxy said which scheme it wants; it carries them as Basic at once (libcurl's default).
    bool tunnelled = url_part(url, CURLUPART_SCHEME, 0) == "https";
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, tunnelled ? CURLAUTH_ANY : CURLAUTH_BASIC);
  } else {
    // An empty user name and password stand for the logged-on user's own credentials; no scheme
    // that would send them as they are (Basic, Digest) is offered.
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
    unsigned long schemes = CURLAUTH_NEGOTIATE;
    if (libcurl_signs_in_through_sspi()) schemes |= CURLAUTH_NTLM;
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, schemes);
  }
  return proxy.has_value();
}

std::vector<std::pair<std::string, std::string>> proxy_variables_for_url(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> variables;
  auto proxy = proxy_for_url(url);
  if (!proxy) return variables;
  // The companion's own connections to this machine go directly, unless the service lives here.
  std::string host = url_part(url, CURLUPART_HOST, 0).value_or("");
  std::string loopback;
  for (std::string name : {"localhost", "127.0.0.1", "::1"}) {
    if (name == host || "[" + name + "]" == host) continue;  // libcurl writes [::1]
    loopback += (loopback.empty() ? "" : ",") + name;
  }
  std::pair<std::string, std::string> told[] = {
      {"HTTPS_PROXY", *proxy}, {"HTTP_PROXY", *proxy}, {"NO_PROXY", loopback}};
  for (auto& [name, value] : told) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (unicode_environment_variable(name.c_str()) || unicode_environment_variable(lower.c_str()))
      continue;
    variables.emplace_back(std::move(name), std::move(value));
  }
  return variables;
}
