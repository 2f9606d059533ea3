#pragma once
// The Windows clipboard as the shell core reads it, and Windows paths as the core takes them.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"
#include "text/utf8.hpp"

// A Windows path as the core takes it: its UTF-16 as UTF-8 that keeps lone surrogates.
inline std::string native_path_text(std::wstring_view path) {
  return utf8_keeping_lone_surrogates(
      std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), path.size()));
}

// What the clipboard holds that can be shared: files copied in a file manager, else a PNG file
// (a program's own PNG is taken first: it keeps what a bitmap may lose), else a bitmap encoded as
// PNG, else nothing. The clipboard is held only while its content is copied; `owner` holds it.
void read_webview2_clipboard(HWND owner, const std::function<void(ClipboardContent)>& done);
