#include "shell/webview2_clipboard.hpp"

#include <shellapi.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/system_text.hpp"
#include "platform/win32_clipboard_picture.hpp"

namespace {

// The clipboard is one lock for the whole desktop: another program may hold it for a moment, so
// opening is tried a few times, briefly, as the window must not wait on someone else's copy.
bool open_clipboard(HWND owner) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::OpenClipboard(owner)) return true;
    ::Sleep(10);
  }
  return false;
}

// The bytes of a clipboard format, if the clipboard holds it (open).
std::optional<std::string> clipboard_bytes(UINT format) {
  HANDLE data = ::GetClipboardData(format);
  if (!data) return std::nullopt;
  const char* bytes = static_cast<const char*>(::GlobalLock(data));
  if (!bytes) return std::nullopt;
  std::string copy(bytes, ::GlobalSize(data));
  ::GlobalUnlock(data);
  return copy;
}

// The files a file manager copied (open).
std::vector<OutsidePath> clipboard_files() {
  std::vector<OutsidePath> paths;
  auto drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
  if (!drop) return paths;
  UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT at = 0; at < count; ++at) {
    std::wstring path(::DragQueryFileW(drop, at, nullptr, 0) + 1, L'\0');
    path.resize(::DragQueryFileW(drop, at, path.data(), static_cast<UINT>(path.size())));
    if (!path.empty()) paths.push_back({native_path_text(path)});
  }
  return paths;
}

// What the clipboard holds that can be shared, copied out while it is open: files, else a PNG
// file, else a bitmap (a program's own PNG is taken first: it keeps what a bitmap may lose).
struct ClipboardCopy {
  std::vector<OutsidePath> files;
  std::optional<std::string> png;
  std::optional<std::string> dib;
};

ClipboardCopy copy_shareable_clipboard() {
  ClipboardCopy copy;
  copy.files = clipboard_files();
  if (!copy.files.empty()) return copy;
  if (auto bytes = clipboard_bytes(::RegisterClipboardFormatW(L"PNG")))
    if ((copy.png = png_file(*bytes))) return copy;
  copy.dib = clipboard_bytes(CF_DIBV5);
  if (!copy.dib) copy.dib = clipboard_bytes(CF_DIB);
  return copy;
}

}  // namespace

void read_webview2_clipboard(HWND owner, const std::function<void(ClipboardContent)>& done) {
  if (!open_clipboard(owner))
    return done({"cannot read the clipboard: another program holds it (" +
                     os_error_text(static_cast<int>(::GetLastError())) + ")",
                 {},
                 {}});
  ClipboardCopy copy = copy_shareable_clipboard();
  ::CloseClipboard();
  if (!copy.files.empty() || copy.png)
    return done({{}, std::move(copy.files), std::move(copy.png)});
  if (!copy.dib) return done({});
  auto png = dib_to_png(*copy.dib);
  if (!png) return done({png.error(), {}, {}});
  if (!*png) return done({});
  done({{}, {}, std::move(**png)});
}
