#pragma once
// What every backend answers when its web view asks for the program's own pages: the embedded
// page files with their type and the policy header, or 404; which addresses are the program's
// own; and the bridge script put into every page before its own script.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PageResponse {
  int status = 404;
  std::string reason;     // "OK", "Not Found"
  std::string mime_type;  // without parameters
  // Every header: Content-Type (the type with its charset), then Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer for a request path from the page root; a query or fragment is ignored, and "" or "/"
// is the start page.
PageResponse page_response(std::string_view path);

// Whether an address is on the program's own origin ("zorv://localhost" or the like).
bool is_own_page(std::string_view address, std::string_view origin);

// The bridge script's text.
std::string bridge_script();
