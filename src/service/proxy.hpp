#pragma once
// The proxy a request goes through, and signing in to it.
//
// The environment's proxy variables come first, exactly as libcurl reads them (then libcurl
// itself takes the proxy, and the environment's no_proxy list applies); without one, the
// desktop's proxy for the address (platform/system_http.hpp). A machine without a proxy sends
// every request directly, as libcurl does by default.
//
// Signing in: a proxy whose URL carries credentials ("http://user:pass@host:port") gets them as
// given: for an https request (a tunnel) by whichever scheme it asks for (Basic, Digest, NTLM,
// Negotiate), for a plain http request as Basic. A proxy without
// credentials may be answered as the logged-on user, with no password anywhere in the program:
// Negotiate (Kerberos through GSS-API on Linux, SSPI on Windows) and, where libcurl signs in
// through SSPI, NTLM. A proxy that still refuses leaves its 407 for the caller to report.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The proxy libcurl takes from the environment for `url`'s scheme: <scheme>_proxy (http_proxy
// only in lower case, as libcurl reads it), then all_proxy; an empty variable counts as unset.
std::optional<std::string> environment_proxy_for_url(const std::string& url);

// The proxy for `url`: the environment's, else the desktop's; nothing for a direct connection.
std::optional<std::string> proxy_for_url(const std::string& url);

// Points `handle` at `url`'s proxy (the desktop's; libcurl reads the environment's itself) and
// sets how it signs in to that proxy. Returns whether a proxy is set for the request.
bool use_proxy_for_url(CURL* handle, const std::string& url);

// What tells another program (the companion) the proxy for `url`: HTTPS_PROXY and HTTP_PROXY set
// to the proxy for `url`, and NO_PROXY to the loopback names other than `url`'s host, each
// unless the environment sets it already in either case (then it passes through unchanged).
// Nothing when `url` is reached directly.
std::vector<std::pair<std::string, std::string>> proxy_variables_for_url(const std::string& url);
