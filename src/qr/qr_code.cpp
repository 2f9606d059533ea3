#include "qr/qr_code.hpp"

#include <cstdint>
#include <exception>
#include <qrcodegen.hpp>
#include <vector>

namespace {

constexpr int kQuietZone = 4;  // modules of light margin each side, as readers expect
// No QR code holds more bytes (version 40 at level L): a longer text is refused before it is
// copied for the encoder.
constexpr std::size_t kMostBytesOfAnySymbol = 2953;

// The dark modules as path data: each horizontal run of them one closed rectangle.
std::string dark_module_path(const qrcodegen::QrCode& code) {
  std::string d;
  const int width = code.getSize();
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      if (!code.getModule(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && code.getModule(x + run, y)) ++run;
      d += 'M' + std::to_string(x + kQuietZone) + ' ' + std::to_string(y + kQuietZone) + 'h' +
           std::to_string(run) + "v1h-" + std::to_string(run) + 'z';
      x += run;
    }
  }
  return d;
}

// The smallest symbol holding `text` in one byte-mode segment at level M. The level stays M even
// where that symbol has room for a higher one (the library would raise it by default).
qrcodegen::QrCode encode(const std::string& text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM,
      qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
}

}  // namespace

Result<std::string> qr_code_svg(const std::string& text) {
  if (text.empty()) return fail("nothing to encode");
  if (text.size() > kMostBytesOfAnySymbol) return fail("text too long for a QR code");

  try {
    const qrcodegen::QrCode code = encode(text);
    const std::string size = std::to_string(code.getSize() + 2 * kQuietZone);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + ' ' + size +
           "\" width=\"" + size + "\" height=\"" + size +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
           "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + dark_module_path(code) + "\"/></svg>";
  } catch (const qrcodegen::data_too_long&) {
    return fail("text too long for a QR code");
  } catch (const std::exception& error) {
    return fail(std::string("cannot make a QR code: ") + error.what());
  }
}
