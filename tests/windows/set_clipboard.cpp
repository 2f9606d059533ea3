// Puts content on the clipboard for the Windows shell's tests, as another program would, then
// exits (the clipboard keeps what was put there):
//   set_clipboard.exe files PATH...       CF_HDROP with the paths (wide)
//   set_clipboard.exe png FILE            FILE's bytes under the registered "PNG" format
//   set_clipboard.exe dib24 WIDTH HEIGHT  a 24-bit bottom-up CF_DIB
//   set_clipboard.exe dib32 WIDTH HEIGHT  a 32-bit top-down CF_DIB
//   set_clipboard.exe text TEXT           CF_UNICODETEXT only
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

namespace {

HGLOBAL global_copy(const void* bytes, std::size_t size) {
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return nullptr;
  std::memcpy(::GlobalLock(block), bytes, size);
  ::GlobalUnlock(block);
  return block;
}

std::string files_block(int count, wchar_t** paths) {
  DROPFILES header{};
  header.pFiles = sizeof header;
  header.fWide = TRUE;
  std::string block(reinterpret_cast<const char*>(&header), sizeof header);
  for (int at = 0; at < count; ++at)
    block.append(reinterpret_cast<const char*>(paths[at]), (std::wcslen(paths[at]) + 1) * 2);
  block.append(2, '\0');  // the list ends with an empty path
  return block;
}

// A packed DIB whose pixel at (x, y) counted from the top is (x * 40, y * 40, 200).
std::string dib_block(int depth, LONG width, LONG height) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = depth == 24 ? height : -height;  // bottom-up, and top-down
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(depth);
  header.biCompression = BI_RGB;
  std::size_t stride = (static_cast<std::size_t>(width) * depth + 31) / 32 * 4;
  std::string bits(stride * height, '\0');
  for (LONG y = 0; y < height; ++y) {
    LONG row = depth == 24 ? height - 1 - y : y;
    for (LONG x = 0; x < width; ++x) {
      char* pixel = bits.data() + row * stride + x * (depth / 8);
      pixel[0] = static_cast<char>(200);
      pixel[1] = static_cast<char>(y * 40);
      pixel[2] = static_cast<char>(x * 40);
    }
  }
  header.biSizeImage = static_cast<DWORD>(bits.size());
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + bits;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring kind = argv[1];
  UINT format = 0;
  std::string block;
  if (kind == L"files") {
    format = CF_HDROP;
    block = files_block(argc - 2, argv + 2);
  } else if (kind == L"png") {
    format = ::RegisterClipboardFormatW(L"PNG");
    std::ifstream file(argv[2], std::ios::binary);
    block.assign(std::istreambuf_iterator<char>(file), {});
    if (!file && !file.eof()) return 1;
  } else if ((kind == L"dib24" || kind == L"dib32") && argc == 4) {
    format = CF_DIB;
    block = dib_block(kind == L"dib24" ? 24 : 32, std::wcstol(argv[2], nullptr, 10),
                      std::wcstol(argv[3], nullptr, 10));
  } else if (kind == L"text") {
    format = CF_UNICODETEXT;
    block.assign(reinterpret_cast<const char*>(argv[2]), (std::wcslen(argv[2]) + 1) * 2);
  } else {
    return 2;
  }
  HGLOBAL data = global_copy(block.data(), block.size());
  if (!data || !::OpenClipboard(nullptr)) return 1;
  ::EmptyClipboard();
  bool put = ::SetClipboardData(format, data) != nullptr;
  ::CloseClipboard();
  return put ? 0 : 1;
}
