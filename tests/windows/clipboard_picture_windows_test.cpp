// A picture on the Windows clipboard as the PNG file the page is given, under Wine: a bitmap of
// each depth and layout a program puts there, bottom-up and top-down, read back from the PNG pixel
// for pixel (by the test's own PNG reader, as any viewer reads the file); blocks that hold no
// bitmap; a program's own PNG cut to its end.
#include <windows.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32_clipboard_picture.hpp"

namespace {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> pixels;  // rows from the top
};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(bytes[at + i])};
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The pixels of a non-interlaced 8-bit RGB or RGBA PNG file, every chunk's CRC checked.
std::expected<Picture, std::string> read_png(std::string_view png) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return std::unexpected("no PNG signature");
  Picture picture;
  int depth = 0, colour = 0, interlace = 0;
  std::string data;
  std::size_t at = 8;
  for (bool ended = false; !ended;) {
    if (at + 12 > png.size()) return std::unexpected("cut short before IEND");
    std::uint32_t length = big_endian(png, at);
    if (length > png.size() - at - 12) return std::unexpected("a chunk runs past the end");
    std::string kind(png.substr(at + 4, 4));
    std::string_view body = png.substr(at + 8, length);
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    if (crc != big_endian(png, at + 8 + length)) return std::unexpected("bad CRC in " + kind);
    if (kind == "IHDR") {
      picture.width = big_endian(body, 0);
      picture.height = big_endian(body, 4);
      depth = body[8];
      colour = body[9];
      interlace = body[12];
    } else if (kind == "IDAT") {
      data += body;
    }
    ended = kind == "IEND";
    at += 12 + length;
  }
  if (at != png.size()) return std::unexpected("bytes after IEND");
  if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
    return std::unexpected("not 8-bit RGB(A) without interlacing: depth " + std::to_string(depth) +
                           ", colour type " + std::to_string(colour));
  std::size_t channels = colour == 6 ? 4 : 3;
  std::size_t stride = picture.width * channels;
  std::vector<std::uint8_t> raw(picture.height * (stride + 1));
  uLongf raw_size = raw.size();
  if (::uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(data.data()),
                   data.size()) != Z_OK ||
      raw_size != raw.size())
    return std::unexpected("the image data does not inflate to its rows");
  std::vector<std::uint8_t> previous(stride), line(stride);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = raw.data() + y * (stride + 1);
    if (row[0] > 4) return std::unexpected("unknown filter " + std::to_string(row[0]));
    for (std::size_t i = 0; i < stride; ++i) {  // the format's five filters
      int a = i >= channels ? line[i - channels] : 0;
      int b = previous[i];
      int c = i >= channels ? previous[i - channels] : 0;
      int p = a + b - c;
      int nearest = std::abs(p - a) <= std::abs(p - b) && std::abs(p - a) <= std::abs(p - c) ? a
                    : std::abs(p - b) <= std::abs(p - c)                                     ? b
                                                                                             : c;
      int predictions[] = {0, a, b, (a + b) / 2, nearest};
      line[i] = static_cast<std::uint8_t>(row[1 + i] + predictions[row[0]]);
    }
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* pixel = line.data() + x * channels;
      picture.pixels.push_back(
          {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : std::uint8_t{255}});
    }
    previous = line;
  }
  return picture;
}

// How a test bitmap stores its pixels.
enum class Layout {
  kPalette,       // 1, 4 or 8 bits: indexes into a colour table
  kShortPalette,  // 8 bits into a table of fewer than 256 colours (biClrUsed)
  k555,           // 16 bits, BI_RGB: 5 bits a channel
  k565,           // 16 bits, BI_BITFIELDS masks after the header
  k24,            // BI_RGB
  k32NoAlpha,     // BI_RGB, the fourth byte zero everywhere
  k32Alpha,       // BI_RGB, the fourth byte an alpha
  k32OtherOrder,  // BI_BITFIELDS, red in the low byte
  kV5Alpha,       // a BITMAPV5HEADER with its own masks, alpha among them
};

struct DibCase {
  const char* name;
  WORD depth;
  Layout layout;
};

// A made-up but fixed pattern: every row and column differs, so a turned or shifted image shows.
std::uint32_t noise(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = (x + 1) * 73856093u ^ (y + 1) * 19349663u;
  return h ^ (h >> 13) * 2654435761u;
}

Rgba palette_colour(std::uint32_t index) {
  return {static_cast<std::uint8_t>(index * 97 + 13), static_cast<std::uint8_t>(index * 57 + 200),
          static_cast<std::uint8_t>(index * 31 + 7), 255};
}

std::uint32_t colour_count(const DibCase& shape) {
  return shape.layout == Layout::kShortPalette ? 20 : 1u << shape.depth;
}

// The bits each channel keeps (red, green, blue): a channel of the PNG is compared by its top bits.
std::array<int, 3> precision(Layout layout) {
  if (layout == Layout::k555) return {5, 5, 5};
  if (layout == Layout::k565) return {5, 6, 5};
  return {8, 8, 8};
}

// The pixel at (x, y) from the top, at the bitmap's precision, with the alpha the PNG must have.
Rgba source_pixel(const DibCase& shape, std::uint32_t x, std::uint32_t y) {
  std::uint32_t n = noise(x, y);
  if (shape.layout == Layout::kPalette || shape.layout == Layout::kShortPalette)
    return palette_colour(n % colour_count(shape));
  auto [red_bits, green_bits, blue_bits] = precision(shape.layout);
  Rgba pixel{static_cast<std::uint8_t>((n & 0xFF) >> (8 - red_bits)),
             static_cast<std::uint8_t>((n >> 8 & 0xFF) >> (8 - green_bits)),
             static_cast<std::uint8_t>((n >> 16 & 0xFF) >> (8 - blue_bits)), 255};
  if (shape.layout == Layout::k32Alpha || shape.layout == Layout::kV5Alpha)
    pixel.a = static_cast<std::uint8_t>(x == 0 ? 0 : n >> 24);  // fully clear ones among them
  return pixel;
}

// The packed DIB a program would put on the clipboard: header, masks or colours, then the rows.
std::string make_dib(const DibCase& shape, LONG width, LONG height, bool top_down) {
  std::string block;
  auto append = [&](const auto& value) {
    block.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  if (shape.layout == Layout::kV5Alpha) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    header.bV5Height = top_down ? -height : height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0xFF0000;
    header.bV5GreenMask = 0xFF00;
    header.bV5BlueMask = 0xFF;
    header.bV5AlphaMask = 0xFF000000;
    header.bV5CSType = 0x73524742;  // LCS_sRGB, whose macro is a multi-character constant
    append(header);
  } else {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = top_down ? -height : height;
    header.biPlanes = 1;
    header.biBitCount = shape.depth;
    bool masks = shape.layout == Layout::k565 || shape.layout == Layout::k32OtherOrder;
    header.biCompression = masks ? BI_BITFIELDS : BI_RGB;
    if (shape.layout == Layout::kShortPalette) header.biClrUsed = colour_count(shape);
    append(header);
    if (shape.layout == Layout::k565)
      for (DWORD mask : {0xF800u, 0x07E0u, 0x001Fu}) append(mask);
    if (shape.layout == Layout::k32OtherOrder)
      for (DWORD mask : {0xFFu, 0xFF00u, 0xFF0000u}) append(mask);
    if (shape.layout == Layout::kPalette || shape.layout == Layout::kShortPalette)
      for (std::uint32_t index = 0; index < colour_count(shape); ++index) {
        Rgba colour = palette_colour(index);
        append(RGBQUAD{colour.b, colour.g, colour.r, 0});
      }
  }
  std::size_t stride = (static_cast<std::size_t>(width) * shape.depth + 31) / 32 * 4;
  std::string bits(stride * height, '\0');
  for (LONG y = 0; y < height; ++y) {
    char* row = bits.data() + (top_down ? y : height - 1 - y) * stride;
    for (LONG x = 0; x < width; ++x) {
      Rgba pixel = source_pixel(shape, x, y);
      std::uint32_t value = 0;
      switch (shape.layout) {
        case Layout::kPalette:
        case Layout::kShortPalette:
          value = noise(x, y) % colour_count(shape);
          break;
        case Layout::k555:
          value = pixel.r << 10 | pixel.g << 5 | pixel.b;
          break;
        case Layout::k565:
          value = pixel.r << 11 | pixel.g << 5 | pixel.b;
          break;
        case Layout::k32OtherOrder:
          value = pixel.b << 16 | pixel.g << 8 | pixel.r;
          break;
        case Layout::k24:
        case Layout::k32NoAlpha:
          value = pixel.r << 16 | pixel.g << 8 | pixel.b;
          break;
        case Layout::k32Alpha:
        case Layout::kV5Alpha:
          value = std::uint32_t{pixel.a} << 24 | pixel.r << 16 | pixel.g << 8 | pixel.b;
          break;
      }
      if (shape.depth < 8) {  // the leftmost pixel in the highest bits
        std::size_t bit = static_cast<std::size_t>(x) * shape.depth;
        row[bit / 8] = static_cast<char>(row[bit / 8] | value << (8 - shape.depth - bit % 8));
      } else {
        for (int byte = 0; byte < shape.depth / 8; ++byte)  // little-endian
          row[x * (shape.depth / 8) + byte] = static_cast<char>(value >> (8 * byte));
      }
    }
  }
  return block + bits;
}

class ClipboardPicture : public ::testing::Test {
 protected:
  // The shell calls from its window's thread, where COM is initialised.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override { ::CoUninitialize(); }
};

TEST_F(ClipboardPicture, ABitmapOfEachDepthAndLayoutBecomesAPngOfTheSamePixels) {
  const DibCase cases[] = {
      {"1-bit, two colours", 1, Layout::kPalette},
      {"4-bit, sixteen colours", 4, Layout::kPalette},
      {"8-bit, 256 colours", 8, Layout::kPalette},
      {"8-bit, 20 colours", 8, Layout::kShortPalette},
      {"16-bit 5-5-5", 16, Layout::k555},
      {"16-bit 5-6-5 masks", 16, Layout::k565},
      {"24-bit", 24, Layout::k24},
      {"32-bit without alpha", 32, Layout::k32NoAlpha},
      {"32-bit with alpha", 32, Layout::k32Alpha},
      {"32-bit masks, red lowest", 32, Layout::k32OtherOrder},
      {"V5 header with an alpha mask", 32, Layout::kV5Alpha},
  };
  // An odd width, so that rows end in padding at every depth.
  constexpr LONG kWidth = 7;
  constexpr LONG kHeight = 4;
  for (const DibCase& shape : cases) {
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (top_down ? ", top-down" : ", bottom-up"));
      auto png = dib_to_png(make_dib(shape, kWidth, kHeight, top_down));
      ASSERT_TRUE(png.has_value()) << png.error();
      ASSERT_TRUE(png->has_value()) << "no picture";
      auto picture = read_png(**png);
      ASSERT_TRUE(picture.has_value()) << picture.error();
      ASSERT_EQ(picture->width, kWidth);
      ASSERT_EQ(picture->height, kHeight);
      auto [red_bits, green_bits, blue_bits] = precision(shape.layout);
      for (LONG y = 0; y < kHeight; ++y)
        for (LONG x = 0; x < kWidth; ++x) {
          Rgba want = source_pixel(shape, x, y);
          Rgba got = picture->pixels[y * kWidth + x];
          EXPECT_EQ(got.r >> (8 - red_bits), want.r) << "red at " << x << "," << y;
          EXPECT_EQ(got.g >> (8 - green_bits), want.g) << "green at " << x << "," << y;
          EXPECT_EQ(got.b >> (8 - blue_bits), want.b) << "blue at " << x << "," << y;
          EXPECT_EQ(got.a, want.a) << "alpha at " << x << "," << y;
        }
    }
  }
}

TEST_F(ClipboardPicture, ABlockThatHoldsNoUncompressedBitmapIsNoPicture) {
  const DibCase plain{"24-bit", 24, Layout::k24};
  std::string good = make_dib(plain, 3, 2, false);
  auto header_with = [&](auto change) {
    std::string block = good;
    change(*reinterpret_cast<BITMAPINFOHEADER*>(block.data()));
    return block;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"shorter than a header", good.substr(0, sizeof(BITMAPINFOHEADER) - 1)},
      {"rows cut short", good.substr(0, good.size() - 1)},
      {"a header size past the block", header_with([](auto& h) { h.biSize = 4096; })},
      {"a header size too small", header_with([](auto& h) { h.biSize = 12; })},
      {"no width", header_with([](auto& h) { h.biWidth = 0; })},
      {"a negative width", header_with([](auto& h) { h.biWidth = -3; })},
      {"no height", header_with([](auto& h) { h.biHeight = 0; })},
      {"two planes", header_with([](auto& h) { h.biPlanes = 2; })},
      {"no depth", header_with([](auto& h) { h.biBitCount = 0; })},
      {"run-length encoded", header_with([](auto& h) { h.biCompression = BI_RLE8; })},
      {"a JPEG inside", header_with([](auto& h) { h.biCompression = BI_JPEG; })},
      {"wider than the limit", header_with([](auto& h) { h.biWidth = 0x8001; })},
      {"masks announced but missing", header_with([](auto& h) {
                                        h.biCompression = BI_BITFIELDS;
                                      }).substr(0, sizeof(BITMAPINFOHEADER) + 8)},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    auto png = dib_to_png(block);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_FALSE(png->has_value());
  }
}

TEST_F(ClipboardPicture, AProgramsOwnPngIsTakenUpToItsEndAndNothingElseIsTakenForOne) {
  auto encoded = dib_to_png(make_dib({"24-bit", 24, Layout::k24}, 5, 3, false));
  ASSERT_TRUE(encoded.has_value() && encoded->has_value());
  const std::string png = **encoded;
  std::string cut_in_a_chunk = png.substr(0, png.size() - 6);
  std::string long_chunk = png;
  long_chunk[8] = '\x7F';  // the header chunk's length, far past the end
  const std::pair<const char*, std::string> taken[] = {
      {"exactly the file", png},
      // The system rounds a clipboard block up: what follows the end is not the picture's.
      {"with the block's rounding after it", png + std::string(13, '\0')},
  };
  for (const auto& [name, block] : taken) {
    SCOPED_TRACE(name);
    EXPECT_EQ(png_file(block), png);
  }
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"the signature alone", png.substr(0, 8)},
      {"a bitmap", make_dib({"24-bit", 24, Layout::k24}, 5, 3, false)},
      {"cut inside its last chunk", cut_in_a_chunk},
      {"cut before its last chunk", png.substr(0, png.size() - 12)},
      {"a chunk longer than the block", long_chunk},
  };
  for (const auto& [name, block] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(png_file(block), std::nullopt);
  }
}

}  // namespace
