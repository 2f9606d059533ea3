#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string output;
  const uint8_t* next_in = input.data();
  size_t available_in = input.size();
  unsigned char chunk[16384];
  for (;;) {
    uint8_t* next_out = chunk;
    size_t available_out = sizeof chunk;
    auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    output.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) return output;
    if (status == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;  // truncated
  }
}

const EmbeddedAsset* find(std::string_view key) {
  for (const auto& asset : embedded_assets())
    if (asset.key == key) return &asset;
  return nullptr;
}

}  // namespace

std::optional<std::string> page_file(std::string_view path) {
  const auto* asset = find(path);
  if (!asset || !asset->brotli) return std::nullopt;
  return brotli_decompress(asset->bytes);
}

std::optional<std::span<const unsigned char>> raw_asset(std::string_view key) {
  const auto* asset = find(key);
  if (!asset || asset->brotli) return std::nullopt;
  return asset->bytes;
}

std::string_view page_mime_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}
