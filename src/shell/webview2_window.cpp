#include "shell/webview2_window.hpp"

#include <algorithm>

#include "platform/system_text.hpp"
#include "platform/win32_text.hpp"
#include "shell/webview2_theme.hpp"

namespace {

constexpr const wchar_t* kWindowClass = L"ZorvMainWindow";
constexpr int kIconResource = 32512;
constexpr UINT kDefaultDpi = USER_DEFAULT_SCREEN_DPI;  // 96: 100% scaling

// The dots per inch of the monitor `window` is on, as the program is per-monitor DPI aware (its
// manifest). GetDpiForWindow and AdjustWindowRectExForDpi came with Windows 10 1607: looked up, so
// an older system falls back to the screen's DPI.
UINT window_dpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi) {
    if (UINT dpi = get_dpi(window)) return dpi;
  }
  HDC screen = ::GetDC(nullptr);
  int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

// The outer size, in pixels at `dpi`, of a window whose content area is `width` x `height`
// device-independent pixels (1/96 inch).
SIZE outer_size(int width, int height, UINT dpi) {
  RECT rect{0, 0, ::MulDiv(width, static_cast<int>(dpi), kDefaultDpi),
            ::MulDiv(height, static_cast<int>(dpi), kDefaultDpi)};
  using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (!adjust_for_dpi || !adjust_for_dpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi))
    ::AdjustWindowRectEx(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// The work area (the monitor less its taskbar) of the monitor nearest `rect`.
RECT work_area_near(const RECT& rect) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &monitor)) return rect;
  return monitor.rcWork;
}

// `rect` moved and cut to lie inside `area`: a window larger than a small screen's work area at
// a high scale takes the work area (the page scrolls), its caption never above the screen.
RECT fitted_in(const RECT& area, const RECT& rect) {
  LONG width = std::min(rect.right - rect.left, area.right - area.left);
  LONG height = std::min(rect.bottom - rect.top, area.bottom - area.top);
  LONG left = std::clamp(rect.left, area.left, area.right - width);
  LONG top = std::clamp(rect.top, area.top, area.bottom - height);
  return {left, top, left + width, top + height};
}

// Places `window` at `rect`, kept inside the work area of the monitor that rectangle is on.
void place_within_work_area(HWND window, const RECT& rect) {
  RECT placed = fitted_in(work_area_near(rect), rect);
  ::SetWindowPos(window, nullptr, placed.left, placed.top, placed.right - placed.left,
                 placed.bottom - placed.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

HICON program_icon(int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                         MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size,
                                         LR_DEFAULTCOLOR));
}

}  // namespace

std::expected<HWND, std::string> create_main_window(const WindowConfig& config, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  window_class.hIcon = program_icon(::GetSystemMetrics(SM_CXICON));
  window_class.hIconSm = program_icon(::GetSystemMetrics(SM_CXSMICON));
  if (!::RegisterClassExW(&window_class))
    return std::unexpected("cannot register the window class: " +
                           os_error_text(static_cast<int>(::GetLastError())));

  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!config.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  // Made first and sized after: its size in pixels depends on the scale of the monitor it opens on.
  HWND window = ::CreateWindowExW(0, kWindowClass, to_wide(config.title).c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!window)
    return std::unexpected("cannot create the window: " +
                           os_error_text(static_cast<int>(::GetLastError())));
  set_dark_frame(window, apps_use_dark_theme());
  SIZE size = outer_size(config.width, config.height, window_dpi(window));
  RECT opened;
  ::GetWindowRect(window, &opened);
  RECT area = work_area_near(opened);
  LONG left = area.left + (area.right - area.left - size.cx) / 2;
  LONG top = area.top + (area.bottom - area.top - size.cy) / 2;
  place_within_work_area(window, {left, top, left + size.cx, top + size.cy});
  return window;
}

void keep_least_size(HWND window, const WindowConfig& config, MINMAXINFO* limits) {
  SIZE least = outer_size(config.min_width, config.min_height, window_dpi(window));
  RECT bounds;
  ::GetWindowRect(window, &bounds);
  RECT area = work_area_near(bounds);
  limits->ptMinTrackSize = {std::min(least.cx, area.right - area.left),
                            std::min(least.cy, area.bottom - area.top)};
}

void follow_scale_change(HWND window, const RECT& suggested) {
  place_within_work_area(window, suggested);
  // Once on its new monitor its least size follows that monitor's work area: placed again.
  RECT placed;
  ::GetWindowRect(window, &placed);
  place_within_work_area(window, placed);
}
