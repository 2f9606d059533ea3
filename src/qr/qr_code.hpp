#pragma once
// QR codes of short texts, such as a share's link, drawn as SVG for the page.
#include <string>

#include "base/result.hpp"

// `text` (its UTF-8 bytes, in byte mode) as the smallest QR code that holds it at error
// correction level M, as an SVG document: a white square of the symbol's width plus a quiet zone
// of 4 modules on each side, one unit a module, with the dark modules as one black path. Its
// intrinsic size is one pixel a module, for CSS to scale; nothing of the text appears in it.
// Errors: "nothing to encode" for an empty text, "text too long for a QR code" for one that no
// symbol holds at level M, "cannot make a QR code: <reason>" for any other failure.
Result<std::string> qr_code_svg(const std::string& text);
