#pragma once
// What the system adds to an HTTP request beyond libcurl's defaults. On Linux libcurl does all of
// it (the proxy from the environment, certificates from the system's store through OpenSSL), so
// these change nothing there. On Windows:
//  - the proxy: the environment's proxy variables, as libcurl reads them, come first; without one
//    the Internet Settings proxy (as WinHTTP's proxy functions resolve it, auto-configuration
//    scripts included) is used, with its bypass list;
//  - certificates: after the TLS handshake the server's chain is checked against the system's
//    store and the host name with the system's SSL policy, whatever the TLS layer did (Wine's
//    Schannel checks nothing).
#include <curl/curl.h>

#include <optional>
#include <string>

// The proxy to set on a request for `url`, or nothing to leave libcurl's own choice.
std::optional<std::string> system_proxy_for_url(const std::string& url);

// Makes `handle` refuse a TLS server whose certificate the system does not trust for the host.
void add_system_certificate_check(CURL* handle);
