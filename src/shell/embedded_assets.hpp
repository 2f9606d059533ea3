#pragma once
// Files built into the executable: the three page files (Brotli-compressed) and the window icon.
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/app.js", "/style.css", "window-icon"
  std::span<const unsigned char> bytes;
  bool brotli = false;
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// A page file, decompressed, by its path from the page root ("/index.html"); none for any
// other path.
std::optional<std::string> page_file(std::string_view path);

// The raw bytes of an embedded file that is stored uncompressed.
std::optional<std::span<const unsigned char>> raw_asset(std::string_view key);

// The MIME type the web view is given for a page path.
std::string_view page_mime_type(std::string_view path);
