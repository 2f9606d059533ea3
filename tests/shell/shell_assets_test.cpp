/*
 * Compares the assets built into the program with the source files they come from, read at run
 * time from folders fixed at compile time. Page files are looked up by their path with a leading
 * slash and come back decompressed, while the window icon is fetched raw under its own key.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/embedded_assets.hpp"

namespace {

// Binary mode keeps line ends untouched on Windows, which a byte comparison needs.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

TEST(EmbeddedPageFiles, DecompressToTheBytesOfTheFrontendFolder) {
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    auto served = page_file(std::string("/") + name);
    ASSERT_TRUE(served.has_value()) << name;
    EXPECT_EQ(*served, read_file(std::string(ZORV_FRONTEND_DIR) + "/" + name)) << name;
  }
}

TEST(EmbeddedPageFiles, AreStoredCompressedAndNothingElseIsAPageFile) {
  int page_files = 0;
  for (const auto& asset : embedded_assets()) {
    // The brotli flag tells page files from other assets, which page_file does not serve.
    if (!asset.brotli) continue;
    ++page_files;
    auto served = page_file(asset.key);
    ASSERT_TRUE(served.has_value());
    EXPECT_LT(asset.bytes.size(), served->size()) << asset.key;
  }
  EXPECT_EQ(page_files, 3);
  for (const char* path : {"/", "/index.htm", "index.html", "/../index.html", "/window-icon",
                           "/bridge-script", "/favicon.ico"})
    EXPECT_FALSE(page_file(path).has_value()) << path;
}

TEST(EmbeddedPageFiles, CarryTheirMimeTypes) {
  EXPECT_EQ(page_mime_type("/index.html"), "text/html");
  EXPECT_EQ(page_mime_type("/app.js"), "text/javascript");
  EXPECT_EQ(page_mime_type("/style.css"), "text/css");
}

TEST(EmbeddedWindowIcon, IsThe32PixelPngOfTheIconsFolder) {
  auto icon = raw_asset("window-icon");
  ASSERT_TRUE(icon.has_value());
  std::string bytes(reinterpret_cast<const char*>(icon->data()), icon->size());
  EXPECT_EQ(bytes, read_file(std::string(ZORV_ICONS_DIR) + "/32x32.png"));
  // PNG signature, then IHDR width and height 32 x 32, 8 bits, colour type 6 (RGBA).
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  // The width starts at offset 16: 8 signature bytes, 4 of chunk length and 4 of chunk type. Both
  // numbers are big-endian, so 32 is 00 00 00 20.
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 6);
}
