#pragma once
// The Windows window's frame in the user's app theme (light or dark). The page keeps its own
// colours; only the title bar and frame, which the system draws, follow the setting.
#include <windows.h>

// Whether the user's app theme is dark: AppsUseLightTheme is 0 under the personalisation key of
// the current user. Light when the value is missing (systems before the setting existed).
bool apps_use_dark_theme();

// Draws the window's title bar and frame dark or light, where the system has the attribute for it
// (immersive dark mode: 20 from Windows 10 20H1, 19 on the builds just before). Returns whether
// the system took it.
bool set_dark_frame(HWND window, bool dark);
