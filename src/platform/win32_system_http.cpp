/*
 * Works out which desktop proxy a URL should use and has Windows judge the certificate of a server
 * that libcurl has connected to. The proxy path reads the user's Internet settings, lets a script
 * or automatic detection replace them, then applies the bypass list before picking the entry for
 * the URL's scheme. The certificate path is a callback set on a curl handle, which passes the
 * finished Schannel connection to the Windows chain check. Both paths split URLs with the same
 * libcurl parser. SECURITY_WIN32 has to be defined before the security headers, which need it to
 * compile.
 */
#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/system_http.hpp"
#include "platform/win32_text.hpp"

namespace {

struct UrlPartDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The scheme and host of `url` in lower case, as libcurl parses them.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlPartDeleter> parsed(curl_url());
  // With no flags libcurl guesses no scheme, so "example.com" alone is refused and gives nothing.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // Both start null because either lookup may fail, and curl_free accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> parts;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    parts.emplace(scheme, host);
    for (auto* text : {&parts->first, &parts->second})
      std::transform(text->begin(), text->end(), text->begin(),
                     [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(scheme);
  curl_free(host);
  return parts;
}

// A text that WinHTTP allocated, freed with it.
struct GlobalText {
  // Owns the text, so a copy of this struct would free it twice; it is built in place and never
  // copied here.
  wchar_t* text = nullptr;
  ~GlobalText() {
    if (text) ::GlobalFree(text);
  }
  std::wstring value() const { return text ? std::wstring(text) : std::wstring(); }
};

// Matches the whole text, ignoring case. For "*.corp" and "a.corp", skipping nothing fails on "a"
// against ".", and skipping one character lets the rest match.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    // Runs up to and including the full length, so that a "*" at the end also matches nothing.
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (wildcard_match(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  return !text.empty() && std::towlower(pattern.front()) == std::towlower(text.front()) &&
         wildcard_match(pattern.substr(1), text.substr(1));
}

std::vector<std::wstring> split_list(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::wstring item;
  // The added ";" flushes the last item. Runs of separators yield no empty items: "a;; b" gives
  // "a" and "b".
  for (wchar_t c : list + L";") {
    if (c == L';' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// The Internet Settings bypass list: "<local>" stands for host names without a dot; other entries
// are host patterns with "*" wildcards.
bool bypassed(const std::wstring& bypass_list, const std::wstring& host) {
  // With "<local>;*.corp", the host "printer" is bypassed by the first entry and "a.corp" by the
  // second.
  for (const auto& entry : split_list(bypass_list)) {
    if (entry == L"<local>" ? host.find(L'.') == std::wstring::npos : wildcard_match(entry, host))
      return true;
  }
  return false;
}

// Picks the proxy for `scheme` from a WinHTTP proxy list: "host:port" for every scheme, or
// "http=host:port;https=host:port".
std::optional<std::wstring> proxy_for_scheme(const std::wstring& list, const std::string& scheme) {
  // The "=" is part of the prefix so that "http" does not match an "https=" entry.
  std::wstring wanted = to_wide(scheme) + L"=";
  std::optional<std::wstring> any;
  for (const auto& entry : split_list(list)) {
    if (entry.starts_with(wanted)) return entry.substr(wanted.size());
    // The first entry without a scheme is only a fallback: the loop goes on, since a later entry
    // for the scheme itself wins. A list that names other schemes only gives nothing.
    if (entry.find(L'=') == std::wstring::npos && !any) any = entry;
  }
  return any;
}

struct Session {
  HINTERNET handle = nullptr;
  ~Session() {
    if (handle) ::WinHttpCloseHandle(handle);
  }
};

}  // namespace

// Gives the proxy entry as UTF-8, or nothing when the request should go direct, which includes an
// unreadable URL or settings.
std::optional<std::string> desktop_proxy_for_url(const std::string& url) {
  auto parts = scheme_and_host(url);
  if (!parts) return std::nullopt;

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  // The caller has to free these three strings, so they get owners before any of the returns
  // below.
  GlobalText auto_config_url{settings.lpszAutoConfigUrl};
  GlobalText proxy{settings.lpszProxy};
  GlobalText bypass{settings.lpszProxyBypass};
  std::wstring proxy_list = proxy.value();
  std::wstring bypass_list = bypass.value();

  // A script or automatic detection decides first; WinHTTP's own automatic choice would ignore
  // the named proxy, so each is asked for explicitly.
  if (settings.fAutoDetect || auto_config_url.text) {
    Session session{::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0)};
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (settings.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (auto_config_url.text) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_config_url.text;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO resolved{};
    // When this lookup fails, for example because no script is found, the named proxy and bypass
    // list read above stay in force.
    if (session.handle &&
        ::WinHttpGetProxyForUrl(session.handle, to_wide(url).c_str(), &options, &resolved)) {
      GlobalText resolved_proxy{resolved.lpszProxy};
      GlobalText resolved_bypass{resolved.lpszProxyBypass};
      // An answer of "direct" is final and must not fall back to the named proxy.
      if (resolved.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !resolved_proxy.text)
        return std::nullopt;
      proxy_list = resolved_proxy.value();
      bypass_list = resolved_bypass.value();
    }
  }
  // Tested once for either source, as a resolved proxy brings its own bypass list.
  if (proxy_list.empty() || bypassed(bypass_list, to_wide(parts->second))) return std::nullopt;
  auto chosen = proxy_for_scheme(proxy_list, parts->first);
  if (!chosen) return std::nullopt;
  return to_utf8(*chosen);
}

namespace {

// Builds a chain from the server's certificate and holds it against the SSL policy for `host`. A
// step that fails leaves the answer at false.
bool server_certificate_trusted(const CtxtHandle* context, const std::wstring& host) {
  PCCERT_CONTEXT certificate = nullptr;
  if (::QueryContextAttributesW(const_cast<CtxtHandle*>(context), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &certificate) != SEC_E_OK ||
      !certificate)
    return false;
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH),
                    const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA chain_parameters{};
  chain_parameters.cbSize = sizeof chain_parameters;
  // One of the usages is enough; the count below must equal the length of the array.
  chain_parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chain_parameters.RequestedUsage.Usage.cUsageIdentifier = 3;
  chain_parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  // The certificate's own store is passed along because it holds the intermediate certificates the
  // server sent.
  if (::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                &chain_parameters, 0, nullptr, &chain)) {
    // The policy data takes a pointer to non-const text, hence the copy, which has to outlive the
    // policy call.
    std::wstring server_name = host;
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.pwszServerName = server_name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value only says that the check could be carried out; the verdict is in dwError,
    // so both are needed.
    trusted = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
              status.dwError == 0;
    ::CertFreeCertificateChain(chain);
  }
  ::CertFreeCertificateContext(certificate);
  return trusted;
}

// Runs once a connection is made (after the TLS handshake) and before the request is sent.
int check_server_certificate(void* handle, char*, char*, int, int) {
  char* url = nullptr;
  // Whatever cannot be determined here aborts the request, before any of it is sent.
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
    return CURL_PREREQFUNC_ABORT;
  auto parts = scheme_and_host(url);
  if (!parts) return CURL_PREREQFUNC_ABORT;
  // Plain http has no certificate to check.
  if (parts->first != "https") return CURL_PREREQFUNC_OK;
  const curl_tlssessioninfo* session = nullptr;
  // The pointer is a CtxtHandle only with the Schannel backend, so the cast below depends on this
  // test.
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals)
    return CURL_PREREQFUNC_ABORT;
  std::string host = parts->second;
  // Certificates name IPv6 addresses without brackets: "[::1]" is checked as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return server_certificate_trusted(static_cast<const CtxtHandle*>(session->internals),
                                    to_wide(host))
             ? CURL_PREREQFUNC_OK
             : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// Call before the transfer starts. Other certificate options of the handle are left as they are.
void add_system_certificate_check(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, check_server_certificate);
  // The callback gets only this pointer, and needs the handle to ask for the URL and the TLS
  // session.
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, handle);
}
