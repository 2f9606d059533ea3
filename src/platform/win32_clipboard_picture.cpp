/*
 * Turns a clipboard block into the bytes of a PNG file along one of two separate paths. A block
 * that already starts with a PNG is walked chunk by chunk and cut after its final chunk. A packed
 * bitmap is first checked and unpacked into top-down BGRA rows, which the Windows Imaging
 * Component then encodes into a memory stream that is read back as a string. Input that cannot be
 * read yields nothing, while a failing encoder yields an error text with the step and its code.
 */
#include "platform/win32_clipboard_picture.hpp"

#include <windows.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A COM reference that releases itself.
template <typename Interface>
class Ref {
 public:
  Ref() = default;
  explicit Ref(Interface* held) : held_(held) {}  // takes over a reference
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { release(); }
  // Drops the held reference first, so a call that fills the pointer cannot leak an earlier one.
  Interface** out() {
    release();
    return &held_;
  }
  Interface* get() const { return held_; }
  Interface* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  void release() {
    if (held_) held_->Release();
    held_ = nullptr;
  }
  Interface* held_ = nullptr;
};

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// A device-independent bitmap as top-down 32-bit BGRA rows.
struct BgraImage {
  UINT width = 0;
  UINT height = 0;
  // Rows follow each other without padding, width * height * 4 bytes in all; a pixel's alpha is
  // its fourth byte.
  std::vector<BYTE> pixels;
};

// A packed DIB (CF_DIB or CF_DIBV5: the header, masks or colours, then the bits) as BGRA. Every
// depth, colour table and mask goes through GDI's own conversion; only a 32-bit DIB in the usual
// byte order is copied as it is, since GDI does not promise to keep its alpha.
std::optional<BgraImage> dib_pixels(std::string_view dib) {
  if (dib.size() < sizeof(BITMAPINFOHEADER)) return std::nullopt;
  BITMAPV5HEADER header{};
  // A block may hold only a 40-byte header, so the copy can run into what follows it or leave
  // zeros. The mask fields therefore count only under BI_BITFIELDS.
  std::memcpy(&header, dib.data(), std::min<std::size_t>(dib.size(), sizeof header));
  if (header.bV5Size < sizeof(BITMAPINFOHEADER) || header.bV5Size > dib.size() ||
      header.bV5Width <= 0 || header.bV5Height == 0 || header.bV5Planes != 1 ||
      (header.bV5Compression != BI_RGB && header.bV5Compression != BI_BITFIELDS))
    return std::nullopt;
  UINT width = static_cast<UINT>(header.bV5Width);
  // Widened before negating: -2147483648 has no positive counterpart in a LONG. As 2147483648 it
  // fits the UINT and is refused by the size limit below.
  UINT height = static_cast<UINT>(header.bV5Height < 0 ? -static_cast<LONGLONG>(header.bV5Height)
                                                       : header.bV5Height);
  UINT depth = header.bV5BitCount;
  // A depth of at least 1 also keeps the row size below from being zero, which the division there
  // relies on.
  if (width > 0x8000 || height > 0x8000 || depth == 0 || depth > 32) return std::nullopt;
  // Masks follow a plain header; a V5 header holds its own.
  std::size_t bits_at = header.bV5Size;
  if (header.bV5Compression == BI_BITFIELDS && header.bV5Size == sizeof(BITMAPINFOHEADER)) {
    if (dib.size() < bits_at + 12) return std::nullopt;
    std::memcpy(&header.bV5RedMask, dib.data() + bits_at, 12);
    bits_at += 12;
  }
  // A stated colour count wins. Otherwise depths up to 8 have a full table, so 8 bits means 256
  // entries or 1024 bytes, and deeper bitmaps have none.
  std::size_t colours = header.bV5ClrUsed ? header.bV5ClrUsed : depth <= 8 ? 1u << depth : 0;
  bits_at += colours * sizeof(RGBQUAD);
  // Source rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, which gives 16
  // bytes.
  std::size_t source_stride = (static_cast<std::size_t>(width) * depth + 31) / 32 * 4;
  // The first test keeps the subtraction from wrapping; dividing instead of multiplying avoids an
  // overflow. A block with fewer rows than its header states is refused.
  if (bits_at > dib.size() || (dib.size() - bits_at) / source_stride < height) return std::nullopt;
  const BYTE* bits = reinterpret_cast<const BYTE*>(dib.data()) + bits_at;

  BgraImage image{width, height, std::vector<BYTE>(std::size_t{width} * height * 4)};
  std::size_t stride = std::size_t{width} * 4;
  bool usual_order = header.bV5Compression == BI_RGB ||
                     (header.bV5RedMask == 0xFF0000 && header.bV5GreenMask == 0xFF00 &&
                      header.bV5BlueMask == 0xFF);
  if (depth == 32 && usual_order) {
    for (UINT row = 0; row < height; ++row) {
      // With a height of 3, output row 0 comes from source row 2. At 32 bits both strides are
      // equal, so whole rows are copied.
      UINT from = header.bV5Height > 0 ? height - 1 - row : row;  // positive height: bottom-up
      std::memcpy(image.pixels.data() + row * stride, bits + from * source_stride, stride);
    }
  } else {
    BITMAPINFO target{};
    target.bmiHeader.biSize = sizeof target.bmiHeader;
    target.bmiHeader.biWidth = static_cast<LONG>(width);
    // Negative height makes the section top-down, matching the rows of BgraImage.
    target.bmiHeader.biHeight = -static_cast<LONG>(height);
    target.bmiHeader.biPlanes = 1;
    target.bmiHeader.biBitCount = 32;
    target.bmiHeader.biCompression = BI_RGB;
    void* section_bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP section =
        ::CreateDIBSection(screen, &target, DIB_RGB_COLORS, &section_bits, nullptr, 0);
    // GDI gets the original block as its header, so it finds masks and colours right behind it. It
    // returns the number of rows set, and fewer than all counts as failure.
    bool converted = section && ::SetDIBits(screen, section, 0, height, bits,
                                            reinterpret_cast<const BITMAPINFO*>(dib.data()),
                                            DIB_RGB_COLORS) == static_cast<int>(height);
    if (converted) {
      ::GdiFlush();
      // The bits belong to the section, so they are copied before it is deleted. The flush above
      // completes batched GDI work first.
      std::memcpy(image.pixels.data(), section_bits, image.pixels.size());
    }
    if (section) ::DeleteObject(section);
    ::ReleaseDC(nullptr, screen);
    if (!converted) return std::nullopt;
  }
  // A bitmap whose alpha is zero everywhere did not carry any: it is opaque.
  bool has_alpha = false;
  // One nonzero alpha anywhere is enough to keep all alpha values as they are.
  for (std::size_t at = 3; at < image.pixels.size() && !has_alpha; at += 4)
    has_alpha = image.pixels[at] != 0;
  if (!has_alpha)
    for (std::size_t at = 3; at < image.pixels.size(); at += 4) image.pixels[at] = 0xFF;
  return image;
}

// The image as a PNG file, encoded by the Windows Imaging Component.
std::expected<std::string, std::string> encode_png(BgraImage& image) {
  auto failed = [](const char* step, HRESULT result) {
    return std::unexpected(std::string("cannot encode the clipboard's image as PNG (") + step +
                           ": " + hresult_text(result) + ")");
  };
  Ref<IWICImagingFactory> factory;
  HRESULT result = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(factory.out()));
  if (FAILED(result)) return failed("imaging component", result);
  Ref<IWICBitmap> bitmap;
  UINT stride = image.width * 4;
  result = factory->CreateBitmapFromMemory(image.width, image.height, GUID_WICPixelFormat32bppBGRA,
                                           stride, static_cast<UINT>(image.pixels.size()),
                                           image.pixels.data(), bitmap.out());
  if (FAILED(result)) return failed("bitmap", result);
  Ref<IStream> stream(::SHCreateMemStream(nullptr, 0));
  // SHCreateMemStream reports failure only as null, so a code is supplied for the message.
  if (!stream) return failed("memory stream", E_OUTOFMEMORY);
  Ref<IWICBitmapEncoder> encoder;
  Ref<IWICBitmapFrameEncode> frame;
  Ref<IPropertyBag2> options;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // The chain stops at the first failure, with its code left in `result`. The order matters: the
  // frame is initialised before it is described, written before its commit, and committed before
  // the encoder.
  if (FAILED(result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out())) ||
      FAILED(result = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(result = encoder->CreateNewFrame(frame.out(), options.out())) ||
      FAILED(result = frame->Initialize(options.get())) ||
      FAILED(result = frame->SetSize(image.width, image.height)) ||
      FAILED(result = frame->SetPixelFormat(&format)) ||
      // Converts to the format the encoder chose, should it not take BGRA as it is.
      FAILED(result = frame->WriteSource(bitmap.get(), nullptr)) ||
      FAILED(result = frame->Commit()) || FAILED(result = encoder->Commit()))
    return failed("encoder", result);
  STATSTG status{};
  if (FAILED(result = stream->Stat(&status, STATFLAG_NONAME))) return failed("stream size", result);
  std::string png(static_cast<std::size_t>(status.cbSize.QuadPart), '\0');
  LARGE_INTEGER start{};
  ULONG read = 0;
  // Writing left the stream's position away from the start, so it is rewound before reading.
  if (FAILED(result = stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
      FAILED(result = stream->Read(png.data(), static_cast<ULONG>(png.size()), &read)))
    return failed("stream read", result);
  png.resize(read);
  return png;
}

}  // namespace

std::optional<std::string> png_file(std::string_view block) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!block.starts_with(kSignature)) return std::nullopt;
  std::size_t at = kSignature.size();
  // A chunk takes 12 bytes besides its data: length, type and checksum. The checksum is not
  // verified.
  while (at + 12 <= block.size()) {
    auto byte = [&](std::size_t i) {
      // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
      // higher bits of the length.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(block[at + i]));
    };
    std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    std::size_t end = at + 12 + length;
    // Testing the length alone first catches a huge value whose sum could wrap where size_t has 32
    // bits.
    if (length > block.size() || end > block.size()) return std::nullopt;
    // An IEND chunk at offset 33 with length 0 ends the file at byte 45; whatever follows is
    // dropped.
    if (block.compare(at + 4, 4, "IEND") == 0) return std::string(block.substr(0, end));
    at = end;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> dib_to_png(std::string_view dib) {
  std::optional<BgraImage> image = dib_pixels(dib);
  // Nothing here is not an error, so a caller can tell an unreadable bitmap from a failed
  // encoding.
  if (!image) return std::nullopt;
  auto png = encode_png(*image);
  if (!png) return std::unexpected(png.error());
  return std::move(*png);
}
