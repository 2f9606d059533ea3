// Writes, as JSON, what the program defines that its tests check the page and the window against,
// so that no test restates it: the content security policy sent with every page, and each page
// file with the Content-Type it is served with.
//   write_definitions OUTPUT.json
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/embedded_assets.hpp"
#include "shell/page_serving.hpp"
#include "shell/permissions.hpp"

namespace {

std::string header_value(const PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_definitions OUTPUT.json\n", stderr);
    return 2;
  }
  nlohmann::ordered_json page_files = nlohmann::ordered_json::array();
  for (const EmbeddedAsset& asset : embedded_assets()) {
    // The page files are the compressed ones; the icon and the bridge script are served as no page.
    if (!asset.brotli) continue;
    PageResponse response = page_response(asset.key);
    page_files.push_back(
        {{"path", asset.key}, {"content_type", header_value(response, "Content-Type")}});
  }
  nlohmann::ordered_json definitions = {{"content_security_policy", content_security_policy()},
                                        {"page_files", std::move(page_files)}};
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << definitions.dump(2) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "write_definitions: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
