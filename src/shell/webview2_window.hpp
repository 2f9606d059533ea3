#pragma once
// The Win32 window of the WebView2 shell: made, sized and kept on the screen at every scale.
#include <windows.h>

#include <expected>
#include <string>

#include "shell/shell.hpp"

// The window: its content area the configured size, centred in the work area of the monitor it
// opens on and never past it, not yet shown; `procedure` handles its messages.
std::expected<HWND, std::string> create_main_window(const WindowConfig& config, WNDPROC procedure);

// WM_GETMINMAXINFO: the configured least content size, never more than the work area (a least
// size past it would hold the window off the screen).
void keep_least_size(HWND window, const WindowConfig& config, MINMAXINFO* limits);

// WM_DPICHANGED: moved to a monitor of another scale, or the scale changed. The size Windows
// suggests keeps the content's size in device-independent pixels, within the new work area.
void follow_scale_change(HWND window, const RECT& suggested);
