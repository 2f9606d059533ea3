/*
 * Builds the answer to a page request from the embedded files, and tells the program's own
 * addresses from others by their origin.
 */
#include "shell/page_serving.hpp"

#include <optional>

#include "shell/embedded_assets.hpp"
#include "shell/permissions.hpp"

PageResponse page_response(std::string_view path) {
  // Without either character the search gives npos and the whole path is kept; "/a.css?v=2"
  // becomes "/a.css".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  PageResponse response;
  std::optional<std::string> body = page_file(path);
  if (body) {
    response.status = 200;
    response.reason = "OK";
    response.mime_type = page_mime_type(path);
    response.body = std::move(*body);
  } else {
    // The status stays at the struct's default, 404.
    response.reason = "Not Found";
    response.mime_type = "text/plain";
    response.body = "Not Found";
  }
  response.headers = {{"Content-Type", response.mime_type + "; charset=utf-8"},
                      {"Content-Security-Policy", content_security_policy()}};
  return response;
}

bool is_own_page(std::string_view address, std::string_view origin) {
  return address.starts_with(origin) &&
         (address.size() == origin.size() || address[origin.size()] == '/');
}

std::string bridge_script() {
  auto bytes = raw_asset("bridge-script");
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}
