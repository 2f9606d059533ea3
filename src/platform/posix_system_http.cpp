#include "platform/system_http.hpp"

std::optional<std::string> system_proxy_for_url(const std::string&) { return std::nullopt; }

void add_system_certificate_check(CURL*) {}
