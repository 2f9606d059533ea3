// The shell on GTK 3 + WebKitGTK: one window with a web view showing the embedded page on the
// program's own scheme (zorv://localhost/), the bridge over script messages, and what the shell
// core asks of its backend (backend.hpp). One window per user session: a later start hands its
// paths over the session bus (GApplication). This file translates between the core and WebKitGTK.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/this_process.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk_application.hpp"
#include "shell/gtk_clipboard.hpp"
#include "shell/gtk_window.hpp"
#include "shell/navigation.hpp"
#include "shell/page_serving.hpp"
#include "shell/renderer_defaults.hpp"
#include "shell/shell.hpp"
#include "shell/shell_core.hpp"
#include "version.hpp"

struct ShellWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

constexpr const char* kBridgeHandler = "zorv";

struct ShellState {
  std::string page_origin;  // "zorv://localhost"
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  ShellWindow main;
  // The files of the drag over the view. They reach the core once, and only after that drag was
  // dropped, so a drag merely passing over the window (or a later drop of text) never reaches a
  // file.
  GdkDragContext* drag = nullptr;
  std::vector<OutsidePath> drag_paths;
  bool drag_received = false;
  bool drag_dropped = false;
  bool automation = false;
  bool page_loaded = false;
  // Registered on the session bus under the program's id, so that a later start hands its paths
  // to this process; a process of its own when there is no session bus.
  GtkApplication* application = nullptr;
  guint timer = 0;
  std::function<void()> timer_fires;
};

// The one shell of the process. Never freed: worker threads may still reply while the process
// ends, and their replies must find it.
ShellState* g_shell = nullptr;

bool own_page_shown() {
  WebKitWebView* view = g_shell->main.view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_own_page(uri, g_shell->page_origin);
}

}  // namespace

// ---- the window ---------------------------------------------------------------------------

std::expected<void, std::string> show_window(ShellWindow& window) {
  if (!GTK_IS_WINDOW(window.window)) return std::unexpected("the window no longer exists");
  gtk_widget_show_all(GTK_WIDGET(window.window));
  gtk_window_present(window.window);
  return {};
}

namespace {

// ---- serving the page ---------------------------------------------------------------------

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  PageResponse page = page_response(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, page.status, page.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- page calls, answers and events ------------------------------------------------------

// Runs a function on the UI thread: at once when called there (GLib's rule for its own thread).
void run_on_ui_thread(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The answer travels as JSON text, parsed by the injected script (a value built here would reach
// the page with its object keys in hash order), and as the text of the reply's error message, so
// that no script value is made on this side. A value has to be made in a script context; WebKit
// releases the context of the page's messages after ten idle seconds, and an answer made in it
// after that (a call answered late, such as a tunnel start that waits for its URL) left WebKit's
// next context holding strings of the released one: the program crashed when that one was
// released in turn. A context of the program's own fails the other way: WebKit carries the
// value into its context, and a long answer freed memory of the wrong engine.
// The reply's WebKit object is touched, and released, on the UI thread only.
std::function<void(std::string)> answer_through(WebKitScriptMessageReply* reply) {
  auto held = std::shared_ptr<WebKitScriptMessageReply>(
      webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* reply) {
        run_on_ui_thread([reply] { webkit_script_message_reply_unref(reply); });
      });
  return [held](std::string envelope) {
    run_on_ui_thread([held, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(held.get(), envelope.c_str());
    });
  };
}

// A message of the bridge script, as its JSON text.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer) {
  std::string text;
  if (jsc_value_is_string(message)) {
    // As bytes, so an embedded NUL stays part of the text rather than ending it.
    GBytes* bytes = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) text.assign(data, size);
    g_bytes_unref(bytes);
  }
  // What is no call (a cancel) is answered with no text, which releases the page's promise.
  if (receive_page_message(text, answer_through(reply)) != PageMessage::Kind::kCall)
    webkit_script_message_reply_return_error_message(reply, "");
  return TRUE;
}

// A JSON string that is also a script literal on every engine: nothing outside ASCII.
std::string script_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Hands a message to the bridge's receiver, if the page shown is the program's own.
void post_to_page(const std::string& message) {
  if (!own_page_shown()) return;
  std::string script =
      "window.__ZORV_DISPATCH__ && window.__ZORV_DISPATCH__(" + script_string(message) + ")";
  webkit_web_view_evaluate_javascript(g_shell->main.view, script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- the shell's own operations -----------------------------------------------------------

using ChosenFn = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

void open_file_dialog(const FileDialogRequest& request, ChosenFn chosen) {
  GtkFileChooserAction action =
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                  g_shell->main.window, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<ChosenFn> chosen(static_cast<ChosenFn*>(data));
                     gchar* path = response == GTK_RESPONSE_ACCEPT
                                       ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                                       : nullptr;
                     (*chosen)(path ? std::optional<std::string>(path) : std::nullopt);
                     g_free(path);
                     g_object_unref(dialog);
                   }),
                   new ChosenFn(std::move(chosen)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(const MessageDialogRequest& request, std::function<void()> closed) {
  GtkMessageType type = request.kind == MessageDialogRequest::Kind::kError     ? GTK_MESSAGE_ERROR
                        : request.kind == MessageDialogRequest::Kind::kWarning ? GTK_MESSAGE_WARNING
                                                                               : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(g_shell->main.window, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_OK, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
        std::unique_ptr<std::function<void()>> closed(static_cast<std::function<void()>*>(data));
        (*closed)();
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new std::function<void()>(std::move(closed)));
  gtk_widget_show(dialog);
}

using OpenedFn = std::function<void(std::optional<std::string>)>;

void open_url(const std::string& url, OpenedFn done) {
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<OpenedFn> done(static_cast<OpenedFn*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(std::nullopt);
        } else {
          (*done)(error ? error->message : "cannot open the URL");
          g_clear_error(&error);
        }
      },
      new OpenedFn(std::move(done)));
}

void restart_timer(unsigned milliseconds, std::function<void()> fire) {
  if (g_shell->timer) g_source_remove(g_shell->timer);
  g_shell->timer_fires = std::move(fire);
  g_shell->timer = g_timeout_add(
      milliseconds,
      [](gpointer) {
        g_shell->timer = 0;
        std::exchange(g_shell->timer_fires, {})();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void present() {
  if (g_shell->main.window) gtk_window_present(g_shell->main.window);
}

// ---- drops --------------------------------------------------------------------------------

// The files of the drag reach the core once it was dropped and its files have come.
void hand_over_drop() {
  if (!g_shell->drag_dropped || !g_shell->drag_received) return;
  paths_dropped(std::exchange(g_shell->drag_paths, {}));
  g_shell->drag_dropped = g_shell->drag_received = false;
}

// A new drag over the view forgets the files of any earlier one.
void follow_drag(GdkDragContext* context) {
  if (context == g_shell->drag) return;
  g_shell->drag = context;
  g_shell->drag_paths.clear();
  g_shell->drag_received = g_shell->drag_dropped = false;
  paths_dropped({});
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint) {
  follow_drag(context);
  return FALSE;  // the web view handles the motion
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint) {
  follow_drag(context);
  g_shell->drag_paths.clear();  // a drag of text carries no files
  g_shell->drag_received = true;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri)
      if (auto path = outside_path_of_address(*uri))
        g_shell->drag_paths.push_back(std::move(*path));
    g_strfreev(uris);
  }
  hand_over_drop();
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint) {
  follow_drag(context);
  g_shell->drag_dropped = true;
  hand_over_drop();
  return FALSE;  // the web view goes on to deliver the drop to the page
}

// ---- navigation ---------------------------------------------------------------------------

// Follows the shared verdict; true when the web view follows the navigation.
bool follow_navigation(const NavigationRequest& request) {
  return ::follow_navigation(request, g_shell->page_origin, open_with_default_handler);
}

NavigationRequest describe_navigation(WebKitNavigationAction* action, bool new_window) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return {uri ? uri : "", new_window, webkit_navigation_action_is_user_gesture(action) != FALSE};
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (follow_navigation(describe_navigation(action, new_window)))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: no new view is ever made.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  follow_navigation(describe_navigation(action, true));
  return nullptr;
}

// ---- web-process failures -----------------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) g_shell->page_loaded = true;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  if (!g_shell->page_loaded)
    stop_with_failure("the web view's content process could not be started");
  webkit_web_view_reload(view);
}

// ---- start-up -----------------------------------------------------------------------------

// The web view with the bridge and every handler of this file, loading the page.
WebKitWebView* create_web_view() {
  ShellState& shell = *g_shell;
  shell.content_manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content_manager,
                                                                         kBridgeHandler, nullptr);
  g_signal_connect(shell.content_manager,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_page_message), nullptr);
  std::string allowed = shell.page_origin + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(shell.content_manager, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager",
      shell.content_manager, "is-controlled-by-automation", shell.automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // New windows never open in the program: every request reaches decide-policy, which judges
  // it, so the page's window.open reaches the URL opener without a click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // No clipboard access for script: it would let the page read the clipboard unasked. Copying
  // from a click needs none.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  const WindowConfig& config = shell_config().window;
  gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // window.close() from the page or an automation session ends the window like its close button.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                     gtk_window_close(g_shell->main.window);
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, (shell.page_origin + "/" + config.page).c_str());
  return view;
}

// Opens the window "main" and its web view once; later calls do nothing.
void open_main_window() {
  ShellState& shell = *g_shell;
  if (shell.main.window) return;
  shell.main.view = create_web_view();
  shell.main.window = create_main_window(shell.main.view, shell_config().window);
  if (shell.application) gtk_application_add_window(shell.application, shell.main.window);
  gtk_widget_show_all(GTK_WIDGET(shell.main.window));
}

// Automation, only when started by WebKitWebDriver.
bool started_by_webdriver() {
  if (!g_getenv("WEBKIT_INSPECTOR_SERVER")) return false;
  gchar* cmdline = nullptr;
  gsize length = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &cmdline, &length, nullptr)) return false;
  bool flagged = false;
  for (gsize at = 0; at < length; at += std::strlen(cmdline + at) + 1)
    if (std::string_view(cmdline + at) == "--automation") flagged = true;
  g_free(cmdline);
  return flagged;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zorv-desktop");
  webkit_application_info_set_version(info, ZORV_VERSION_MAJOR, ZORV_VERSION_MINOR,
                                      ZORV_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     open_main_window();  // the session may ask before the loop's first turn
                     return g_shell->main.view;
                   }),
                   nullptr);
}

gboolean start_when_loop_ready(gpointer) {
  open_main_window();
  run_startup_hook(g_shell->main);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string run_shell(const ShellConfig& config, ShellProgram program) {
  apply_renderer_defaults();
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::string("cannot open display: ") + (display ? display : "(DISPLAY is not set)");
  }

  g_shell = new ShellState{};
  ShellState& shell = *g_shell;
  shell.page_origin = config.scheme + "://localhost";
  shell.automation = started_by_webdriver();
  start_shell_core(
      config, std::move(program),
      {run_on_ui_thread, post_to_page, restart_timer, present,
       [] { gtk_window_close(g_shell->main.window); },
       [] { gtk_window_iconify(g_shell->main.window); }, open_file_dialog, show_message_dialog,
       open_url, read_gtk_clipboard,
       [](const std::string& text) { announce_in_window(g_shell->main.window, text); }});
  shell.application = register_single_instance(config);

  shell.context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());
  webkit_web_context_register_uri_scheme(shell.context, config.scheme.c_str(), serve_page_file,
                                         nullptr, nullptr);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                     nullptr);
  }

  g_idle_add(start_when_loop_ready, nullptr);
  gtk_main();
  end_process(0);
}
