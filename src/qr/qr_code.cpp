#include "qr/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace {

constexpr int kQuietZone = 4;  // modules of light margin each side, as readers expect
// No QR code holds more bytes (version 40 at level L): a longer text is refused before libqrencode
// copies and splits it, and its size always fits the library's int.
constexpr std::size_t kMostBytesOfAnySymbol = 2953;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The dark modules as path data: each horizontal run of them one closed rectangle.
std::string dark_module_path(const QRcode& code) {
  std::string d;
  const int width = code.width;
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code.data + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width;) {
      // The lowest bit of a module is its colour; the others say what part of the symbol it is.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1)) ++run;
      d += 'M' + std::to_string(x + kQuietZone) + ' ' + std::to_string(y + kQuietZone) + 'h' +
           std::to_string(run) + "v1h-" + std::to_string(run) + 'z';
      x += run;
    }
  }
  return d;
}

}  // namespace

Result<std::string> qr_code_svg(const std::string& text) {
  if (text.empty()) return fail("nothing to encode");
  if (text.size() > kMostBytesOfAnySymbol) return fail("text too long for a QR code");

  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    const int error = errno;
    if (error == ERANGE) return fail("text too long for a QR code");
    return fail("cannot make a QR code: " +
                (error ? std::generic_category().message(error) : std::string("unknown error")));
  }

  const std::string size = std::to_string(code->width + 2 * kQuietZone);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + ' ' + size +
         "\" width=\"" + size + "\" height=\"" + size +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + dark_module_path(*code) + "\"/></svg>";
}
