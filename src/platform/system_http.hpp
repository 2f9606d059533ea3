#pragma once
// What the system adds to an HTTP request beyond libcurl's defaults.
//  - the proxy: the environment's proxy variables, as libcurl reads them, come first; without one
//    the desktop's proxy for the address is used: on Linux GIO's proxy resolver (the desktop's
//    settings and auto-configuration scripts, through glib-networking), on Windows the Internet
//    Settings proxy (as WinHTTP's proxy functions resolve it, auto-configuration scripts
//    included), each with its bypass list;
//  - certificates: on Windows, after the TLS handshake the server's chain is checked against the
//    system's store and the host name with the system's SSL policy, whatever the TLS layer did
//    (Wine's Schannel checks nothing). On Linux OpenSSL checks them against the system's store.
#include <curl/curl.h>

#include <optional>
#include <string>

// The desktop's proxy for `url` ("http://host:port", possibly with credentials, or another
// scheme libcurl takes), or nothing for a direct connection. The environment is not consulted.
std::optional<std::string> desktop_proxy_for_url(const std::string& url);

// Makes `handle` refuse a TLS server whose certificate the system does not trust for the host.
void add_system_certificate_check(CURL* handle);
