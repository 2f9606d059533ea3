#include <windows.h>

#include <optional>
#include <vector>

#include "platform/webview2_install.hpp"

namespace {

constexpr const wchar_t* kRuntimeClient =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A text value of an open key; nothing when it is missing or not text.
std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value.data());  // up to the first terminator, which the value may lack
}

}  // namespace

std::vector<WebView2Install> installed_webview2(bool machine_only) {
  std::vector<WebView2Install> found;
  for (WebView2Scope scope : {WebView2Scope::machine, WebView2Scope::user}) {
    if (machine_only && scope == WebView2Scope::user) break;
    HKEY root = scope == WebView2Scope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    // The 32-bit view, where the runtime's updater writes (WOW6432Node on 64-bit Windows).
    if (::RegOpenKeyExW(root, kRuntimeClient, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
      continue;
    std::optional<std::wstring> version = text_value(key, L"pv");
    std::optional<std::wstring> location = text_value(key, L"location");
    ::RegCloseKey(key);
    if (!version || version->empty() || *version == L"0.0.0.0" || !location || location->empty())
      continue;
    std::wstring dll =
        *location + L"\\" + *version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    DWORD attributes = ::GetFileAttributesW(dll.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    found.push_back({scope, *version, *location, dll});
  }
  return found;
}
