#pragma once
// A picture on the Windows clipboard as a PNG file: a program's own PNG, or a bitmap (a packed
// DIB) encoded as one. Only bytes go in and out: the caller copies the clipboard's blocks while it
// holds the clipboard, and converts them after letting it go.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The PNG file at the start of a block of the registered "PNG" format, up to the end of its last
// chunk: a clipboard block may be longer than what was put there (GlobalSize rounds up). Nothing
// when the block holds no whole PNG file.
std::optional<std::string> png_file(std::string_view block);

// A block of CF_DIBV5 or CF_DIB (the header, masks or colours, then the bits) as a PNG file with
// the bitmap's alpha, or opaque when its alpha is zero everywhere. Nothing when the block holds no
// uncompressed bitmap this reads; the error text when the encoder fails. The calling thread must
// have initialised COM.
std::expected<std::optional<std::string>, std::string> dib_to_png(std::string_view dib);
