/*
 * Reads the user's app theme from the registry and sets a window's frame through DWM, keeping no
 * state between the two.
 */
#include "shell/webview2_theme.hpp"

#include <dwmapi.h>

namespace {

constexpr const wchar_t* kPersonalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr DWORD kImmersiveDarkMode = 20;
constexpr DWORD kImmersiveDarkModeBefore20H1 = 19;

}  // namespace

bool apps_use_dark_theme() {
  DWORD light = 1;
  DWORD size = sizeof light;
  // A value of another type fails here too, and so counts as light.
  if (::RegGetValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", RRF_RT_REG_DWORD,
                     nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}

bool set_dark_frame(HWND window, bool dark) {
  BOOL value = dark ? TRUE : FALSE;
  // The older number is tried only when the system refuses the newer one.
  return SUCCEEDED(::DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof value)) ||
         SUCCEEDED(
             ::DwmSetWindowAttribute(window, kImmersiveDarkModeBefore20H1, &value, sizeof value));
}
