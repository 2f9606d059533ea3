// The shell on Windows: a Win32 window hosting Microsoft's WebView2 runtime (found without its
// loader DLL), the embedded page served at http://<scheme>.localhost/ through the web view's
// resource interception, the script bridge over web messages, and the shell's own operations
// (window, dialogs, URL opener, dropped file paths). The rules are shared (see shell.hpp); this
// file translates between them and WebView2.
#include <windows.h>
#include <commdlg.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/end_process.hpp"
#include "platform/os_error.hpp"
#include "platform/win32_single_instance.hpp"
#include "platform/win32_text.hpp"
#include "shell/file_address.hpp"
#include "shell/navigation.hpp"
#include "shell/page_serving.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "shell/shell_calls.hpp"
#include "shell/shell_windows.hpp"
#include "shell/webview2_com.hpp"
#include "shell/webview2_interfaces.hpp"
#include "shell/webview2_runtime.hpp"
#include "shell/webview2_theme.hpp"
#include "text/json_text.hpp"

using nlohmann::json;

struct ShellWindow {
  HWND window = nullptr;
};

namespace {

constexpr const char* kRuntimeMissing = "the Microsoft Edge WebView2 Runtime is not installed";
constexpr const char* kInstallAdvice =
    "Zorv 需要 Microsoft Edge WebView2 运行时，但这台电脑上没有安装。\n"
    "请从微软网站（https://developer.microsoft.com/microsoft-edge/webview2/）安装常青版 WebView2 "
    "运行时，然后重新启动 Zorv。\n\n"
    "Zorv needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n"
    "Install the Evergreen WebView2 Runtime from Microsoft "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) and start Zorv again.";
constexpr const char* kWebViewLost =
    "网页视图意外停止，且无法重新启动，Zorv 将退出。\n\n"
    "The web view stopped and could not be started again; Zorv will close.";
constexpr const char* kNotResponding =
    "Zorv 已在运行，但没有响应，无法把文件交给它。请稍后再试，或关闭 Zorv 后重新打开。\n\n"
    "Zorv is already running but is not responding, so the files could not be handed to it. "
    "Try again later, or close Zorv and start it again.";
constexpr const char* kNameHeld =
    "另一个程序占用了 Zorv 的名称，无法把文件交给正在运行的 Zorv。请关闭那个程序，再关闭 Zorv "
    "后重新打开。\n\n"
    "Another program holds Zorv's name, so the files could not be handed to the running Zorv. "
    "Close that program, then close Zorv and start it again.";
// How long a later start waits for the running program's window to answer.
constexpr std::chrono::seconds kHandOverLimit{5};
// A file manager may start the program once per selected item: what arrives within this pause of
// the last arrival is one share.
constexpr UINT kArrivalPauseMs = 500;
constexpr UINT_PTR kArrivalTimer = 1;
constexpr const wchar_t* kWindowClass = L"ZorvMainWindow";
constexpr UINT kRunTask = WM_APP + 1;  // lParam: a std::function<void()>* to run and delete
constexpr int kIconResource = 32512;

struct ShellState {
  ShellConfig config;
  CommandHandler handler;
  StartupHook hook;
  std::string page_origin;  // "http://zorv.localhost"
  ShellWindow main;
  ShellWindows windows;
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> view;
  WebView2Runtime runtime;
  bool started = false;  // the window has been shown and the start-up hook has run
  // The native paths of the files of the last drop onto the page, handed out once.
  std::vector<std::string> dropped_paths;
  // Files and folders handed over from outside: gathered while they keep arriving, then kept
  // until the page takes them.
  std::vector<std::string> arriving;
  std::vector<std::string> arrived;
};

// The one shell of the process. Never freed: worker threads may still reply while the process
// ends, and their replies must find it.
ShellState* g_shell = nullptr;

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// A text the runtime allocated, as UTF-8 (lone surrogates replaced); the runtime's copy is freed.
std::string take_text(LPWSTR text) {
  std::string utf8 = text ? to_utf8(text) : std::string();
  ::CoTaskMemFree(text);
  return utf8;
}

// Runs `task` on the UI thread, from any thread. Dropped when the window is gone (the process is
// ending then).
void run_on_ui_thread(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  if (!g_shell->main.window ||
      !::PostMessageW(g_shell->main.window, kRunTask, 0, reinterpret_cast<LPARAM>(held)))
    delete held;
}

// Whether the page the view shows is the program's own: only that page hears from the program.
bool own_page_shown() {
  if (!g_shell->view) return false;
  LPWSTR source = nullptr;
  if (FAILED(g_shell->view->get_Source(&source))) return false;
  return is_own_page(take_text(source), g_shell->page_origin);
}

// Stops the program. Once the window has been shown the user is told first: it would otherwise
// vanish without a word.
[[noreturn]] void stop_with_failure_shown(const std::string& description) {
  if (g_shell->started)
    ::MessageBoxW(g_shell->main.window,
                  to_wide(std::string(kWebViewLost) + "\n\n(" + description + ")").c_str(),
                  to_wide(g_shell->config.product_name).c_str(), MB_OK | MB_ICONERROR);
  stop_with_failure(description);
}

}  // namespace

// ---- the window ---------------------------------------------------------------------------

std::expected<void, std::string> show_window(ShellWindow& window) {
  if (!::IsWindow(window.window)) return std::unexpected("the window no longer exists");
  ::ShowWindow(window.window, SW_SHOWNORMAL);
  ::SetForegroundWindow(window.window);
  return {};
}

namespace {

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

void hand_over_arrivals();

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunTask: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    case WM_SIZE:
      if (g_shell->controller) {
        RECT bounds;
        ::GetClientRect(window, &bounds);
        g_shell->controller->put_Bounds(bounds);
      }
      return 0;
    case WM_MOVE:
      if (g_shell->controller) g_shell->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (g_shell->controller)
        g_shell->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_GETMINMAXINFO: {
      // Never more than the work area: a least size past it would hold the window off the screen.
      SIZE least = outer_size(g_shell->config.window.min_width, g_shell->config.window.min_height,
                              window_dpi(window));
      RECT bounds;
      ::GetWindowRect(window, &bounds);
      RECT area = work_area_near(bounds);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {std::min(least.cx, area.right - area.left),
                                std::min(least.cy, area.bottom - area.top)};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale changed: the size Windows suggests
      // keeps the content's size in device-independent pixels, within the new work area; WM_SIZE
      // then resizes the view.
      place_within_work_area(window, *reinterpret_cast<const RECT*>(lparam));
      // Once on its new monitor its least size follows that monitor's work area: placed again.
      RECT placed;
      ::GetWindowRect(window, &placed);
      place_within_work_area(window, placed);
      return 0;
    }
    case WM_SETTINGCHANGE:
      // The user switched between the light and the dark app theme.
      if (lparam &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
        set_dark_frame(window, apps_use_dark_theme());
      break;
    case WM_TIMER:
      if (wparam != kArrivalTimer) break;
      ::KillTimer(window, kArrivalTimer);
      hand_over_arrivals();
      return 0;
    case WM_DESTROY:
      // The last window closing ends the program, whatever commands are still running.
      end_process(0);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HICON program_icon(int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                         MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size,
                                         LR_DEFAULTCOLOR));
}

// The window "main": its content area the configured size, centred in the work area of the
// monitor it opens on and never past it, not yet shown.
std::expected<HWND, std::string> create_main_window() {
  const WindowConfig& config = g_shell->config.window;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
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

// ---- serving the page ---------------------------------------------------------------------

HRESULT serve_page_file(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Request(request.out())) || FAILED(request->get_Uri(&uri_text))) return S_OK;
  std::string uri = take_text(uri_text);
  if (!is_own_page(uri, g_shell->page_origin)) return S_OK;
  PageResponse page = page_response(std::string_view(uri).substr(g_shell->page_origin.size()));
  std::string headers;
  for (const auto& [name, value] : page.headers)
    headers += (headers.empty() ? "" : "\r\n") + name + ": " + value;
  Ref<IStream> stream(::SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()),
                                          static_cast<UINT>(page.body.size())));
  Ref<ICoreWebView2WebResourceResponse> response;
  if (stream && SUCCEEDED(g_shell->environment->CreateWebResourceResponse(
                    stream.get(), page.status, to_wide(page.reason).c_str(),
                    to_wide(headers).c_str(), response.out())))
    args->put_Response(response.get());
  return S_OK;
}

// ---- page calls ---------------------------------------------------------------------------

// What names a call in its answer and events: the page's number for it, as it wrote it, and the
// identity of the document that made it (JSON texts). The page's bridge drops what names an
// earlier document: a reloaded page numbers its calls from 1 again.
struct CallTag {
  std::string call;
  std::string document;
  std::string json() const { return "\"call\":" + call + ",\"doc\":" + document; }
};

ReplyFn make_reply(const CallTag& tag);
EmitFn make_emit(const CallTag& tag);
void run_shell_operation(ShellOperation operation, const json& args, ReplyFn reply);
void take_drop_message(ICoreWebView2WebMessageReceivedEventArgs* args);

// The text of a string member of a message, or nothing.
std::optional<std::string> member_string(const std::vector<JsonMember>& members,
                                         std::string_view key) {
  for (const auto& member : members) {
    if (json_key_text(member.key) != key) continue;
    json value = json::parse(member.value, nullptr, false);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// The page's number in a message's member (its JSON text), or 0 when it is no finite number.
double message_number(std::string_view member_json) {
  json value = json::parse(member_json, nullptr, false);
  return value.is_number() && std::isfinite(value.get<double>()) ? value.get<double>() : 0;
}

// A web message from the bridge script: {"command":..,"args":"<JSON text>","call":n,"doc":".."}
// for a call, {"cancel":n,"doc":".."} for the cancel of one, {"drop":true} (with the dropped
// files as additional objects) before the page handles a drop.
HRESULT on_page_call(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !is_own_page(take_text(source), g_shell->page_origin))
    return S_OK;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
  std::string message = take_text(text);
  auto members = json_object_members(message);
  if (!members) return S_OK;
  std::string call = "0";
  double cancelled = 0;
  for (const auto& member : *members) {
    auto key = json_key_text(member.key);
    if (key == "call") call = std::string(member.value);
    if (key == "cancel") cancelled = message_number(member.value);
    if (key == "drop") return take_drop_message(args), S_OK;
  }
  std::optional<std::string> document = member_string(*members, "doc");
  if (cancelled != 0) return cancel_page_call({document.value_or(""), cancelled}), S_OK;
  CallTag tag{call, document ? json_string(*document) : "null"};
  PageCall page_call{member_string(*members, "command").value_or(""),
                     member_string(*members, "args").value_or("{}"),
                     make_reply(tag),
                     make_emit(tag),
                     {document.value_or(""), message_number(call)}};
  route_page_call(std::move(page_call), g_shell->handler, run_shell_operation);
  return S_OK;
}

// ---- answers and events -------------------------------------------------------------------

void post_to_page(const std::string& message) {
  if (own_page_shown()) g_shell->view->PostWebMessageAsString(to_wide(message).c_str());
}

// A reply function that may be called from any thread, once.
ReplyFn make_reply(const CallTag& tag) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, tag = tag.json()](bool ok, std::string json_text) {
    if (answered->exchange(true)) return;
    std::string message =
        "{" + tag + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + json_text + "}";
    run_on_ui_thread([message = std::move(message)] { post_to_page(message); });
  };
}

// Sends the page an event: its name, the tag of its call (or "call":null), and the payload as
// JSON text, so its keys keep their order.
void dispatch_event(const std::string& name, const std::string& payload_json,
                    const std::string& tag) {
  std::string message =
      "{\"event\":" + json_string(name) + "," + tag + ",\"payload\":" + payload_json + "}";
  run_on_ui_thread([message = std::move(message)] { post_to_page(message); });
}

EmitFn make_emit(const CallTag& tag) {
  return [tag = tag.json()](const std::string& name, std::string payload_json) {
    dispatch_event(name, payload_json, tag);
  };
}

}  // namespace

void emit_program_event(const std::string& name, std::string payload_json) {
  if (g_shell) dispatch_event(name, payload_json, "\"call\":null");
}

namespace {

// ---- the shell's own operations -----------------------------------------------------------

// The native open or save dialog for one file; answers its path, or null when cancelled.
void open_file_dialog(const json& args, const ReplyFn& reply, bool save) {
  std::wstring title = to_wide(string_arg(args, "title"));
  std::vector<wchar_t> path(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = g_shell->main.window;
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
                 (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  BOOL chosen = save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
  if (!chosen) {
    DWORD error = ::CommDlgExtendedError();
    if (error == 0) return reply_null(reply);
    char text[64];
    std::snprintf(text, sizeof text, "the file dialog failed (error 0x%04lX)",
                  static_cast<unsigned long>(error));
    return reply_error(reply, text);
  }
  std::optional<std::string> utf8 = to_utf8_strict(path.data());
  if (!utf8) return reply_error(reply, "the chosen file's path is not valid Unicode");
  reply(true, json_string(*utf8));
}

void show_message_dialog(const json& args, const ReplyFn& reply) {
  std::string title = string_arg(args, "title");
  std::string kind = string_arg(args, "kind");
  UINT icon = kind == "error"     ? MB_ICONERROR
              : kind == "warning" ? MB_ICONWARNING
                                  : MB_ICONINFORMATION;
  ::MessageBoxW(g_shell->main.window, to_wide(string_arg(args, "message")).c_str(),
                to_wide(title.empty() ? g_shell->config.product_name : title).c_str(),
                MB_OK | icon);
  reply(true, "true");
}

// Opens a URL with the user's default handler; `reply` may be empty (nobody waits).
void open_with_default_handler(const std::string& url, const ReplyFn& reply) {
  if (!opener_accepts(url)) {
    if (reply) reply_error(reply, opener_refusal_text(url));
    return;
  }
  std::wstring target = to_wide(url);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.hwnd = g_shell->main.window;
  execute.lpVerb = L"open";
  execute.lpFile = target.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&execute)) {
    if (reply) reply_null(reply);
  } else if (reply) {
    reply_error(reply, os_error_text(static_cast<int>(::GetLastError())));
  }
}

json take_dropped_paths();
json take_launch_paths();

// ---- the clipboard ------------------------------------------------------------------------

// The clipboard is one lock for the whole desktop: another program may hold it for a moment, so
// opening is tried a few times, briefly, as the window must not wait on someone else's copy.
bool open_clipboard() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::OpenClipboard(g_shell->main.window)) return true;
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

// The files a file manager copied (open). Paths that are not valid UTF-16 would name other files
// once converted: left out.
std::vector<std::string> clipboard_files() {
  std::vector<std::string> paths;
  auto drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
  if (!drop) return paths;
  UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT at = 0; at < count; ++at) {
    std::wstring path(::DragQueryFileW(drop, at, nullptr, 0) + 1, L'\0');
    path.resize(::DragQueryFileW(drop, at, path.data(), static_cast<UINT>(path.size())));
    std::optional<std::string> utf8 = to_utf8_strict(path);
    if (utf8 && !utf8->empty()) paths.push_back(std::move(*utf8));
  }
  return paths;
}

// The PNG file at the start of `bytes`, up to the end of its last chunk: a clipboard block may be
// longer than what was put there (GlobalSize rounds up). Nothing when it is not a PNG.
std::optional<std::string> png_file(const std::string& bytes) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!bytes.starts_with(kSignature)) return std::nullopt;
  std::size_t at = kSignature.size();
  while (at + 12 <= bytes.size()) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    std::size_t end = at + 12 + length;
    if (length > bytes.size() || end > bytes.size()) return std::nullopt;
    if (bytes.compare(at + 4, 4, "IEND") == 0) return bytes.substr(0, end);
    at = end;
  }
  return std::nullopt;
}

// A device-independent bitmap as top-down 32-bit BGRA rows.
struct BgraImage {
  UINT width = 0;
  UINT height = 0;
  std::vector<BYTE> pixels;
};

// A packed DIB (CF_DIB or CF_DIBV5: the header, masks or colours, then the bits) as BGRA. Every
// depth, colour table and mask goes through GDI's own conversion; only a 32-bit DIB in the usual
// byte order is copied as it is, since GDI does not promise to keep its alpha.
std::optional<BgraImage> dib_pixels(const std::string& dib) {
  if (dib.size() < sizeof(BITMAPINFOHEADER)) return std::nullopt;
  BITMAPV5HEADER header{};
  std::memcpy(&header, dib.data(), std::min<std::size_t>(dib.size(), sizeof header));
  if (header.bV5Size < sizeof(BITMAPINFOHEADER) || header.bV5Size > dib.size() ||
      header.bV5Width <= 0 || header.bV5Height == 0 || header.bV5Planes != 1 ||
      (header.bV5Compression != BI_RGB && header.bV5Compression != BI_BITFIELDS))
    return std::nullopt;
  UINT width = static_cast<UINT>(header.bV5Width);
  UINT height = static_cast<UINT>(header.bV5Height < 0 ? -static_cast<LONGLONG>(header.bV5Height)
                                                       : header.bV5Height);
  UINT depth = header.bV5BitCount;
  if (width > 0x8000 || height > 0x8000 || depth == 0 || depth > 32) return std::nullopt;
  // Masks follow a plain header; a V5 header holds its own.
  std::size_t bits_at = header.bV5Size;
  if (header.bV5Compression == BI_BITFIELDS && header.bV5Size == sizeof(BITMAPINFOHEADER)) {
    if (dib.size() < bits_at + 12) return std::nullopt;
    std::memcpy(&header.bV5RedMask, dib.data() + bits_at, 12);
    bits_at += 12;
  }
  std::size_t colours = header.bV5ClrUsed ? header.bV5ClrUsed : depth <= 8 ? 1u << depth : 0;
  bits_at += colours * sizeof(RGBQUAD);
  std::size_t source_stride = (static_cast<std::size_t>(width) * depth + 31) / 32 * 4;
  if (bits_at > dib.size() || (dib.size() - bits_at) / source_stride < height) return std::nullopt;
  const BYTE* bits = reinterpret_cast<const BYTE*>(dib.data()) + bits_at;

  BgraImage image{width, height, std::vector<BYTE>(std::size_t{width} * height * 4)};
  std::size_t stride = std::size_t{width} * 4;
  bool usual_order = header.bV5Compression == BI_RGB ||
                     (header.bV5RedMask == 0xFF0000 && header.bV5GreenMask == 0xFF00 &&
                      header.bV5BlueMask == 0xFF);
  if (depth == 32 && usual_order) {
    for (UINT row = 0; row < height; ++row) {
      UINT from = header.bV5Height > 0 ? height - 1 - row : row;  // positive height: bottom-up
      std::memcpy(image.pixels.data() + row * stride, bits + from * source_stride, stride);
    }
  } else {
    BITMAPINFO target{};
    target.bmiHeader.biSize = sizeof target.bmiHeader;
    target.bmiHeader.biWidth = static_cast<LONG>(width);
    target.bmiHeader.biHeight = -static_cast<LONG>(height);
    target.bmiHeader.biPlanes = 1;
    target.bmiHeader.biBitCount = 32;
    target.bmiHeader.biCompression = BI_RGB;
    void* section_bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP section =
        ::CreateDIBSection(screen, &target, DIB_RGB_COLORS, &section_bits, nullptr, 0);
    bool converted = section && ::SetDIBits(screen, section, 0, height, bits,
                                            reinterpret_cast<const BITMAPINFO*>(dib.data()),
                                            DIB_RGB_COLORS) == static_cast<int>(height);
    if (converted) {
      ::GdiFlush();
      std::memcpy(image.pixels.data(), section_bits, image.pixels.size());
    }
    if (section) ::DeleteObject(section);
    ::ReleaseDC(nullptr, screen);
    if (!converted) return std::nullopt;
  }
  // A bitmap whose alpha is zero everywhere did not carry any: it is opaque.
  bool has_alpha = false;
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
  if (!stream) return failed("memory stream", E_OUTOFMEMORY);
  Ref<IWICBitmapEncoder> encoder;
  Ref<IWICBitmapFrameEncode> frame;
  Ref<IPropertyBag2> options;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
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
  if (FAILED(result = stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
      FAILED(result = stream->Read(png.data(), static_cast<ULONG>(png.size()), &read)))
    return failed("stream read", result);
  png.resize(read);
  return png;
}

// What the clipboard holds that can be shared, copied out while it is open: files, else a PNG
// file, else a bitmap (a program's own PNG is taken first: it keeps what a bitmap may lose).
struct ClipboardCopy {
  std::vector<std::string> files;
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

// What the clipboard holds that can be shared, answered on the window's thread. The clipboard is
// held only while its content is copied; the bitmap is encoded and the file saved after.
void read_shareable_clipboard(const ReplyFn& reply) {
  if (!open_clipboard())
    return reply_error(reply, "cannot read the clipboard: another program holds it (" +
                                  os_error_text(static_cast<int>(::GetLastError())) + ")");
  ClipboardCopy copy = copy_shareable_clipboard();
  ::CloseClipboard();
  if (!copy.files.empty()) return reply_clipboard_files(reply, copy.files);
  if (copy.png) return reply_clipboard_image(reply, *copy.png);
  std::optional<BgraImage> image = copy.dib ? dib_pixels(*copy.dib) : std::nullopt;
  if (!image) return reply_clipboard_nothing(reply);
  auto png = encode_png(*image);
  if (!png) return reply_error(reply, png.error());
  reply_clipboard_image(reply, *png);
}

// Runs a granted operation. Dialogs and the opener run from the window's message loop, never
// inside the web view's event: they wait for the user or the system.
void run_shell_operation(ShellOperation operation, const json& args, ReplyFn reply) {
  switch (operation) {
    case ShellOperation::kWindowClose:
      reply_null(reply);
      ::PostMessageW(g_shell->main.window, WM_CLOSE, 0, 0);
      return;
    case ShellOperation::kWindowMinimize:
      ::ShowWindow(g_shell->main.window, SW_MINIMIZE);
      return reply_null(reply);
    case ShellOperation::kDialogMessage:
      return run_on_ui_thread([args, reply] { show_message_dialog(args, reply); });
    case ShellOperation::kDialogOpen:
      return run_on_ui_thread([args, reply] { open_file_dialog(args, reply, false); });
    case ShellOperation::kDialogSave:
      return run_on_ui_thread([args, reply] { open_file_dialog(args, reply, true); });
    case ShellOperation::kOpenerOpen:
      return run_on_ui_thread(
          [url = string_arg(args, "url"), reply] { open_with_default_handler(url, reply); });
    case ShellOperation::kDroppedPaths:
      return reply(true, take_dropped_paths().dump());
    case ShellOperation::kClipboardShareable:
      return run_on_ui_thread([reply] { read_shareable_clipboard(reply); });
    case ShellOperation::kLaunchPaths:
      return reply(true, take_launch_paths().dump());
    case ShellOperation::kAnnounce:  // answered by the shared rules (the page's live regions speak)
      return reply_null(reply);
  }
}

// ---- paths from outside ------------------------------------------------------------------

// The local path of a command-line argument: a file:// address as the path it names, a relative
// path against the current folder. What names no path stays as given, for the page to report.
std::string local_path(const std::string& argument) {
  if (is_file_address(argument)) return windows_path_of_file_address(argument).value_or(argument);
  std::wstring given = to_wide(argument);
  std::wstring path(32768, L'\0');
  DWORD length =
      ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
  if (length == 0 || length >= path.size()) return argument;
  path.resize(length);
  return to_utf8(path);
}

void bring_window_to_front() {
  HWND window = g_shell->main.window;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
}

void hand_over_arrivals() {
  ShellState& shell = *g_shell;
  for (auto& path : std::exchange(shell.arriving, {})) shell.arrived.push_back(std::move(path));
  emit_program_event(kPathsArrivedEvent, "null");
  bring_window_to_front();
}

// What has arrived is handed to the page once nothing more comes for the pause.
void gather_arrivals() {
  ::SetTimer(g_shell->main.window, kArrivalTimer, kArrivalPauseMs, nullptr);  // restarts it
}

// A later start's paths, on the window's thread: gathered while they keep coming; none, the window
// only comes to the front.
void paths_arrive(std::vector<std::string> paths) {
  if (paths.empty()) return bring_window_to_front();
  ShellState& shell = *g_shell;
  for (auto& path : paths) shell.arriving.push_back(std::move(path));
  gather_arrivals();
}

// From the pipe's thread, as a later start hands over: whether the window's thread runs, which a
// window that hangs does not. A later start on its way holds the gathering of arrivals open.
bool window_responding() {
  std::shared_ptr<void> answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
  if (!answered.get()) return false;
  run_on_ui_thread([answered] {
    if (!g_shell->arriving.empty()) gather_arrivals();
    ::SetEvent(answered.get());
  });
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHandOverLimit);
  return ::WaitForSingleObject(answered.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// From the pipe's thread: a later start's paths, handed over after the window responded.
void take_later_paths(std::vector<std::string> paths) {
  run_on_ui_thread([paths = std::move(paths)]() mutable { paths_arrive(std::move(paths)); });
}

// Later starts reach this window through the pipe. Without it they cannot: said in the log, and
// when another program holds the name, to each later start too (see hand_over_paths).
void serve_later_starts(const InstanceNames& names) {
  auto served = serve_instance_pipe(names, {window_responding, take_later_paths});
  if (served) return;
  std::string why = instance_pipe_name_held(names)
                        ? "another program holds Zorv's name (the pipe " + to_utf8(names.pipe) + ")"
                        : served.error();
  std::fprintf(stderr,
               "warning while running Zorv desktop app: %s, so files opened with Zorv from "
               "Explorer or Send To cannot reach this window\n",
               why.c_str());
}

json take_launch_paths() {
  json paths = json::array();
  for (auto& path : std::exchange(g_shell->arrived, {})) paths.push_back(std::move(path));
  return paths;
}

// One window per user and session. A later start hands its paths to the running program and
// ends; when that program does not take them in time, or cannot be reached because another
// program holds its name, the user is told, and no second window opens.
void hand_over_to_a_running_program(const InstanceNames& names, const ShellConfig& config,
                                    const std::vector<std::string>& paths) {
  HandOver handed = hand_over_paths(names, paths, kHandOverLimit);
  if (handed == HandOver::kTaken) end_process(0);
  bool held = handed == HandOver::kNameHeld;
  ::MessageBoxW(nullptr, to_wide(held ? kNameHeld : kNotResponding).c_str(),
                to_wide(config.product_name).c_str(), MB_OK | MB_ICONWARNING);
  stop_with_failure(held ? "another program holds Zorv's name: the paths were not handed over"
                         : "the running program did not take the paths");
}

// ---- drops --------------------------------------------------------------------------------

// The paths of the last drop, handed out once.
json take_dropped_paths() {
  json paths = json::array();
  for (auto& path : std::exchange(g_shell->dropped_paths, {})) paths.push_back(std::move(path));
  return paths;
}

// Keeps the native paths of the files a drop message carries.
void take_drop_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string>& paths = g_shell->dropped_paths;
  paths.clear();
  Ref<ICoreWebView2WebMessageReceivedEventArgs2> args2;
  Ref<ICoreWebView2ObjectCollectionView> objects;
  UINT32 count = 0;
  if (FAILED(args->QueryInterface(kIidWebMessageReceivedEventArgs2,
                                  reinterpret_cast<void**>(args2.out()))) ||
      FAILED(args2->get_AdditionalObjects(objects.out())) || !objects ||
      FAILED(objects->get_Count(&count)))
    return;
  for (UINT32 at = 0; at < count; ++at) {
    Ref<IUnknown> object;
    Ref<ICoreWebView2File> file;
    LPWSTR path = nullptr;
    if (FAILED(objects->GetValueAtIndex(at, object.out())) || !object ||
        FAILED(object->QueryInterface(kIidFile, reinterpret_cast<void**>(file.out()))) ||
        FAILED(file->get_Path(&path)))
      continue;
    // A path that is not valid UTF-16 would name another file once converted: left out.
    std::optional<std::string> utf8 = path ? to_utf8_strict(path) : std::nullopt;
    ::CoTaskMemFree(path);
    if (utf8 && !utf8->empty()) paths.push_back(std::move(*utf8));
  }
}

// ---- navigation ---------------------------------------------------------------------------

// Follows the shared verdict; true when the web view follows the navigation.
bool follow_navigation(const NavigationRequest& request) {
  return ::follow_navigation(request, g_shell->page_origin, [](const std::string& address) {
    run_on_ui_thread([address] { open_with_default_handler(address, {}); });
  });
}

// A navigation of the view or of one of its frames.
HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Uri(&uri_text))) return S_OK;
  BOOL user = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  if (!follow_navigation({take_text(uri_text), false, user != FALSE})) args->put_Cancel(TRUE);
  return S_OK;
}

// window.open and links to new windows: no new view is ever made.
HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Uri(&uri_text))) return S_OK;
  BOOL user = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  follow_navigation({take_text(uri_text), true, user != FALSE});
  return S_OK;
}

// ---- web-process failures -----------------------------------------------------------------

void restart_web_view();

// A page process that ended or hangs is reloaded; when the browser process itself has ended, the
// web view is made anew in the same window (the program's state lives on, so the page shows it
// again). The runtime recovers its other processes itself.
HRESULT on_process_failed(ICoreWebView2* view, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
    run_on_ui_thread(restart_web_view);
  else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
    view->Reload();
  return S_OK;
}

// ---- start-up -----------------------------------------------------------------------------

// No device, notification or clipboard-read access for the page: nothing it does needs one, and
// reading the clipboard would let it read what the user copied elsewhere. Copying needs none.
HRESULT on_permission_requested(ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
  args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
  return S_OK;
}

// Sets the web view up with the bridge and every handler of this file, and loads the page;
// failures are the runtime's.
std::expected<void, std::string> start_view(ICoreWebView2Controller* controller) {
  ShellState& shell = *g_shell;
  shell.controller.keep(controller);
  if (FAILED(controller->get_CoreWebView2(shell.view.out())) || !shell.view)
    return std::unexpected("the WebView2 runtime gave no web view");
  ICoreWebView2* view = shell.view.get();

  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
  }

  EventRegistrationToken token{};
  HRESULT result = S_OK;
  auto check = [&result](HRESULT step) {
    if (SUCCEEDED(result)) result = step;
  };
  check(with_handler<ICoreWebView2WebResourceRequestedEventHandler,
                     kIidWebResourceRequestedEventHandler>(
      [&](auto* handler) { return view->add_WebResourceRequested(handler, &token); },
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*)>(
          serve_page_file)));
  check(view->AddWebResourceRequestedFilter(to_wide(shell.page_origin + "/*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
  check(
      with_handler<ICoreWebView2WebMessageReceivedEventHandler, kIidWebMessageReceivedEventHandler>(
          [&](auto* handler) { return view->add_WebMessageReceived(handler, &token); },
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*)>(
              on_page_call)));
  std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)> navigation =
      on_navigation_starting;
  check(
      with_handler<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingEventHandler>(
          [&](auto* handler) { return view->add_NavigationStarting(handler, &token); },
          navigation));
  check(
      with_handler<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingEventHandler>(
          [&](auto* handler) { return view->add_FrameNavigationStarting(handler, &token); },
          navigation));
  check(
      with_handler<ICoreWebView2NewWindowRequestedEventHandler, kIidNewWindowRequestedEventHandler>(
          [&](auto* handler) { return view->add_NewWindowRequested(handler, &token); },
          std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)>(
              on_new_window)));
  check(with_handler<ICoreWebView2PermissionRequestedEventHandler,
                     kIidPermissionRequestedEventHandler>(
      [&](auto* handler) { return view->add_PermissionRequested(handler, &token); },
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*)>(
          on_permission_requested)));
  check(with_handler<ICoreWebView2ProcessFailedEventHandler, kIidProcessFailedEventHandler>(
      [&](auto* handler) { return view->add_ProcessFailed(handler, &token); },
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*)>(
          on_process_failed)));
  // window.close() from the page ends the window like its close button.
  check(with_handler<ICoreWebView2WindowCloseRequestedEventHandler,
                     kIidWindowCloseRequestedEventHandler>(
      [&](auto* handler) { return view->add_WindowCloseRequested(handler, &token); },
      std::function<HRESULT(ICoreWebView2*, IUnknown*)>([](ICoreWebView2*, IUnknown*) {
        ::PostMessageW(g_shell->main.window, WM_CLOSE, 0, 0);
        return S_OK;
      })));
  // The bridge before the page's own script, in every document of the view.
  check(with_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                     kIidAddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](auto* handler) {
        return view->AddScriptToExecuteOnDocumentCreated(to_wide(bridge_script()).c_str(), handler);
      },
      std::function<HRESULT(HRESULT, LPCWSTR)>([](HRESULT added, LPCWSTR) {
        if (FAILED(added))
          stop_with_failure_shown("the web view refused the bridge script (" + hresult_text(added) +
                                  ")");
        return S_OK;
      })));
  if (FAILED(result))
    return std::unexpected("the WebView2 runtime refused the window's setup (" +
                           hresult_text(result) + ")");

  RECT bounds;
  ::GetClientRect(shell.main.window, &bounds);
  controller->put_Bounds(bounds);
  controller->put_IsVisible(TRUE);
  std::wstring page = to_wide(shell.page_origin + "/" + shell.config.window.page);
  if (HRESULT navigated = view->Navigate(page.c_str()); FAILED(navigated))
    return std::unexpected("the web view cannot load the page (" + hresult_text(navigated) + ")");
  return {};
}

// Once the runtime has made the web view: the window is shown and the start-up hook runs (the
// first time only).
HRESULT on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller)
    stop_with_failure_shown("the WebView2 runtime cannot create the web view (" +
                            hresult_text(FAILED(result) ? result : E_POINTER) + ")");
  if (auto started = start_view(controller); !started) stop_with_failure_shown(started.error());
  if (std::exchange(g_shell->started, true)) return S_OK;
  ::ShowWindow(g_shell->main.window, SW_SHOWNORMAL);
  ::UpdateWindow(g_shell->main.window);
  if (auto started = g_shell->hook(g_shell->windows); !started) stop_with_failure(started.error());
  return S_OK;
}

void on_environment_created(long result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment)
    stop_with_failure_shown("the WebView2 runtime cannot start (" +
                            hresult_text(FAILED(result) ? result : E_POINTER) + ")");
  g_shell->environment.keep(environment);
  HRESULT asked = with_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               kIidControllerCompletedHandler>(
      [&](auto* handler) {
        return environment->CreateCoreWebView2Controller(g_shell->main.window, handler);
      },
      std::function<HRESULT(HRESULT, ICoreWebView2Controller*)>(on_controller_created));
  if (FAILED(asked))
    stop_with_failure_shown("the WebView2 runtime cannot create the web view (" +
                            hresult_text(asked) + ")");
}

// Where the runtime keeps the program's web data: <local application data>\<app id>\EBWebView.
std::filesystem::path user_data_folder(const ShellConfig& config) {
  wchar_t* local = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local)
    folder = std::filesystem::path(local) / to_wide(config.app_id) / L"EBWebView";
  ::CoTaskMemFree(local);
  return folder;
}

// Asks the runtime for a new environment, and then a new web view in the window.
std::expected<void, std::string> start_runtime() {
  return create_webview2_environment(g_shell->runtime, user_data_folder(g_shell->config),
                                     on_environment_created);
}

void restart_web_view() {
  ShellState& shell = *g_shell;
  if (shell.controller) shell.controller->Close();
  shell.view.reset();
  shell.controller.reset();
  shell.environment.reset();
  shell.dropped_paths.clear();
  // Without a runtime there is nothing left to show.
  if (auto started = start_runtime(); !started) stop_with_failure_shown(started.error());
}

}  // namespace

std::string run_shell(const ShellConfig& config, CommandHandler handler, StartupHook hook) {
  std::vector<std::string> launch_paths;
  for (const auto& argument : config.launch_paths) launch_paths.push_back(local_path(argument));
  std::optional<InstanceNames> names = instance_names(config.app_id);
  if (names && another_instance_runs(*names))
    hand_over_to_a_running_program(*names, config, launch_paths);

  std::optional<WebView2Runtime> runtime = find_webview2_runtime();
  if (!runtime) {
    ::MessageBoxW(nullptr, to_wide(kInstallAdvice).c_str(), to_wide(config.product_name).c_str(),
                  MB_OK | MB_ICONERROR);
    return kRuntimeMissing;
  }
  // The web view's thread must be a single-threaded apartment; OLE also carries its drops.
  if (HRESULT initialised = ::OleInitialize(nullptr); FAILED(initialised))
    return "cannot initialise COM (" + hresult_text(initialised) + ")";

  g_shell = new ShellState{};
  ShellState& shell = *g_shell;
  shell.config = config;
  shell.handler = std::move(handler);
  shell.hook = std::move(hook);
  shell.page_origin = "http://" + config.scheme + ".localhost";
  auto window = create_main_window();
  if (!window) return window.error();
  shell.main.window = *window;
  shell.windows.windows.emplace_back(config.window.label, &shell.main);
  // This start's own paths are an arrival like any other: what a file manager starts next within
  // moments joins them.
  if (!launch_paths.empty()) paths_arrive(std::move(launch_paths));
  if (names) serve_later_starts(*names);

  shell.runtime = *runtime;
  if (auto started = start_runtime(); !started) return started.error();
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end_process(0);
}
