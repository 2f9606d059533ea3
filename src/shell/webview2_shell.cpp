// The shell on Windows: a Win32 window hosting Microsoft's WebView2 runtime (found without its
// loader DLL), the embedded page served at http://<scheme>.localhost/ through the web view's
// resource interception, the bridge over web messages, and what the shell core asks of its
// backend (backend.hpp). This file translates between the core and WebView2.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_text.hpp"
#include "platform/this_process.hpp"
#include "platform/win32_text.hpp"
#include "shell/file_address.hpp"
#include "shell/navigation.hpp"
#include "shell/page_serving.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "shell/shell_core.hpp"
#include "shell/webview2_clipboard.hpp"
#include "shell/webview2_com.hpp"
#include "shell/webview2_interfaces.hpp"
#include "shell/webview2_runtime.hpp"
#include "shell/webview2_single_instance.hpp"
#include "shell/webview2_theme.hpp"
#include "shell/webview2_window.hpp"
#include "text/utf8.hpp"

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
constexpr UINT_PTR kArrivalTimer = 1;
constexpr UINT kRunTask = WM_APP + 1;  // lParam: a std::function<void()>* to run and delete

struct ShellState {
  std::string page_origin;  // "http://zorv.localhost"
  ShellWindow main;
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> view;
  WebView2Runtime runtime;
  bool started = false;  // the window has been shown and the start-up hook has run
  std::function<void()> timer_fires;
};

// The one shell of the process. Never freed: worker threads may still reply while the process
// ends, and their replies must find it.
ShellState* g_shell = nullptr;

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
                  to_wide(shell_config().product_name).c_str(), MB_OK | MB_ICONERROR);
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
    case WM_GETMINMAXINFO:
      keep_least_size(window, shell_config().window, reinterpret_cast<MINMAXINFO*>(lparam));
      return 0;
    case WM_DPICHANGED:
      follow_scale_change(window, *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_SETTINGCHANGE:
      // The user switched between the light and the dark app theme.
      if (lparam &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
        set_dark_frame(window, apps_use_dark_theme());
      break;
    case WM_TIMER:
      if (wparam != kArrivalTimer) break;
      ::KillTimer(window, kArrivalTimer);
      if (g_shell->timer_fires) std::exchange(g_shell->timer_fires, {})();
      return 0;
    case WM_DESTROY:
      // The last window closing ends the program, whatever commands are still running.
      end_process(0);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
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

// ---- page calls, answers and events ------------------------------------------------------

void take_drop_message(ICoreWebView2WebMessageReceivedEventArgs* args);

// The program's own page only: a message of the bridge is the message text.
void post_to_page(const std::string& message) {
  if (own_page_shown()) g_shell->view->PostWebMessageAsString(to_wide(message).c_str());
}

// A web message from the bridge script, as its JSON text; with a drop's notice come the dropped
// files as additional objects.
HRESULT on_page_message(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !is_own_page(take_text(source), g_shell->page_origin))
    return S_OK;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
  auto answer = [](std::string envelope) {
    run_on_ui_thread([envelope = std::move(envelope)] { post_to_page(envelope); });
  };
  if (receive_page_message(take_text(text), answer) == PageMessage::Kind::kDrop)
    take_drop_message(args);
  return S_OK;
}

// ---- the shell's own operations -----------------------------------------------------------

using ChosenFn = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

// The native open or save dialog for one file.
void open_file_dialog(const FileDialogRequest& request, const ChosenFn& chosen) {
  std::wstring title = to_wide(request.title);
  std::vector<wchar_t> path(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = g_shell->main.window;
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
                 (request.save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  if (request.save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog))
    return chosen(native_path_text(path.data()));
  DWORD error = ::CommDlgExtendedError();
  if (error == 0) return chosen(std::nullopt);
  char text[64];
  std::snprintf(text, sizeof text, "the file dialog failed (error 0x%04lX)",
                static_cast<unsigned long>(error));
  chosen(std::unexpected(text));
}

void show_message_dialog(const MessageDialogRequest& request, const std::function<void()>& closed) {
  UINT icon = request.kind == MessageDialogRequest::Kind::kError     ? MB_ICONERROR
              : request.kind == MessageDialogRequest::Kind::kWarning ? MB_ICONWARNING
                                                                     : MB_ICONINFORMATION;
  ::MessageBoxW(g_shell->main.window, to_wide(request.message).c_str(),
                to_wide(request.title).c_str(), MB_OK | icon);
  closed();
}

void open_url(const std::string& url, const std::function<void(std::optional<std::string>)>& done) {
  std::wstring target = to_wide(url);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.hwnd = g_shell->main.window;
  execute.lpVerb = L"open";
  execute.lpFile = target.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&execute)) return done(std::nullopt);
  done(os_error_text(static_cast<int>(::GetLastError())));
}

void restart_timer(unsigned milliseconds, std::function<void()> fire) {
  g_shell->timer_fires = std::move(fire);
  ::SetTimer(g_shell->main.window, kArrivalTimer, milliseconds, nullptr);  // restarts it
}

void present() {
  HWND window = g_shell->main.window;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
}

// ---- paths from outside ------------------------------------------------------------------

// A command-line argument as the core takes it: a file:// address as the path it names, which
// stays as given when it names none, for the page to report.
OutsidePath outside_path_of_argument(const std::string& argument) {
  if (!is_file_address(argument)) return {argument};
  if (auto path = windows_path_of_file_address(argument)) return {*path};
  return {argument, true};
}

// ---- drops --------------------------------------------------------------------------------

// Hands the core the native paths of the files a drop message carries.
void take_drop_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<OutsidePath> paths;
  Ref<ICoreWebView2WebMessageReceivedEventArgs2> args2;
  Ref<ICoreWebView2ObjectCollectionView> objects;
  UINT32 count = 0;
  if (SUCCEEDED(args->QueryInterface(kIidWebMessageReceivedEventArgs2,
                                     reinterpret_cast<void**>(args2.out()))) &&
      SUCCEEDED(args2->get_AdditionalObjects(objects.out())) && objects &&
      SUCCEEDED(objects->get_Count(&count))) {
    for (UINT32 at = 0; at < count; ++at) {
      Ref<IUnknown> object;
      Ref<ICoreWebView2File> file;
      LPWSTR path = nullptr;
      if (FAILED(objects->GetValueAtIndex(at, object.out())) || !object ||
          FAILED(object->QueryInterface(kIidFile, reinterpret_cast<void**>(file.out()))) ||
          FAILED(file->get_Path(&path)))
        continue;
      if (path && *path) paths.push_back({native_path_text(path)});
      ::CoTaskMemFree(path);
    }
  }
  paths_dropped(std::move(paths));
}

// ---- navigation ---------------------------------------------------------------------------

// Follows the shared verdict; true when the web view follows the navigation.
bool follow_navigation(const NavigationRequest& request) {
  return ::follow_navigation(request, g_shell->page_origin, open_with_default_handler);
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
      serve_page_file));
  check(view->AddWebResourceRequestedFilter(to_wide(shell.page_origin + "/*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL));
  check(
      with_handler<ICoreWebView2WebMessageReceivedEventHandler, kIidWebMessageReceivedEventHandler>(
          [&](auto* handler) { return view->add_WebMessageReceived(handler, &token); },
          on_page_message));
  check(
      with_handler<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingEventHandler>(
          [&](auto* handler) { return view->add_NavigationStarting(handler, &token); },
          on_navigation_starting));
  check(
      with_handler<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingEventHandler>(
          [&](auto* handler) { return view->add_FrameNavigationStarting(handler, &token); },
          on_navigation_starting));
  check(
      with_handler<ICoreWebView2NewWindowRequestedEventHandler, kIidNewWindowRequestedEventHandler>(
          [&](auto* handler) { return view->add_NewWindowRequested(handler, &token); },
          on_new_window));
  check(with_handler<ICoreWebView2PermissionRequestedEventHandler,
                     kIidPermissionRequestedEventHandler>(
      [&](auto* handler) { return view->add_PermissionRequested(handler, &token); },
      on_permission_requested));
  check(with_handler<ICoreWebView2ProcessFailedEventHandler, kIidProcessFailedEventHandler>(
      [&](auto* handler) { return view->add_ProcessFailed(handler, &token); }, on_process_failed));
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
  std::wstring page = to_wide(shell.page_origin + "/" + shell_config().window.page);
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
  run_startup_hook(g_shell->main);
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
      on_controller_created);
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
  return create_webview2_environment(g_shell->runtime, user_data_folder(shell_config()),
                                     on_environment_created);
}

void restart_web_view() {
  ShellState& shell = *g_shell;
  if (shell.controller) shell.controller->Close();
  shell.view.reset();
  shell.controller.reset();
  shell.environment.reset();
  paths_dropped({});
  // Without a runtime there is nothing left to show.
  if (auto started = start_runtime(); !started) stop_with_failure_shown(started.error());
}

}  // namespace

std::string run_shell(const ShellConfig& config, ShellProgram program) {
  // Read against this start's folder, before they may go to a running program.
  std::vector<std::string> launch_paths;
  for (const auto& argument : config.launch_paths) {
    auto path = page_path(outside_path_of_argument(argument));
    if (path)
      launch_paths.push_back(std::move(*path));
    else
      std::fprintf(stderr, "warning while running Zorv desktop app: a path was left out: %s\n",
                   path.error().c_str());
  }
  std::optional<InstanceNames> names = instance_names(config.app_id);
  if (names && another_instance_runs(*names))
    hand_over_to_a_running_program(*names, config.product_name, launch_paths);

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
  shell.page_origin = "http://" + config.scheme + ".localhost";
  // Before the window: its first messages read the configuration.
  start_shell_core(config, std::move(program),
                   {run_on_ui_thread,
                    post_to_page,
                    restart_timer,
                    present,
                    [] { ::PostMessageW(g_shell->main.window, WM_CLOSE, 0, 0); },
                    [] { ::ShowWindow(g_shell->main.window, SW_MINIMIZE); },
                    open_file_dialog,
                    show_message_dialog,
                    open_url,
                    [](auto done) { read_webview2_clipboard(g_shell->main.window, done); },
                    {}});
  auto window = create_main_window(config.window, window_procedure);
  if (!window) return window.error();
  shell.main.window = *window;
  // This start's own paths are an arrival like any other: what a file manager starts next within
  // moments joins them.
  std::vector<OutsidePath> arriving;
  for (auto& path : launch_paths) arriving.push_back({std::move(path)});
  if (!arriving.empty()) paths_arrive(std::move(arriving));
  if (names) serve_later_starts(*names, run_on_ui_thread);

  shell.runtime = *runtime;
  if (auto started = start_runtime(); !started) return started.error();
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end_process(0);
}
