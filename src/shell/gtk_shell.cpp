// The shell on GTK 3 + WebKitGTK: one window with a web view showing the embedded page on the
// program's own scheme (zorv://localhost/), the script bridge over script messages, and the
// shell's own operations (window, dialogs, URL opener, dropped and launch paths). One window per
// user session: a later start hands its paths over the session bus (GApplication). The rules are
// shared (see shell.hpp); this file translates between them and WebKitGTK.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/end_process.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/navigation.hpp"
#include "shell/page_serving.hpp"
#include "shell/permissions.hpp"
#include "shell/renderer_defaults.hpp"
#include "shell/shell.hpp"
#include "shell/shell_calls.hpp"
#include "shell/shell_windows.hpp"
#include "version.hpp"

using nlohmann::json;

struct ShellWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

constexpr const char* kBridgeHandler = "zorv";

struct ShellState {
  ShellConfig config;
  CommandHandler handler;
  StartupHook hook;
  std::string page_origin;  // "zorv://localhost"
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  ShellWindow main;
  ShellWindows windows;
  // The files of the drag over the view. They are handed to the page once, and only after that
  // drag was dropped, so a drag merely passing over the window (or a later drop of text) never
  // reaches a file.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool drag_dropped = false;
  bool automation = false;
  bool page_loaded = false;
  // Registered on the session bus under the program's id, so that a later start hands its paths
  // to this process; a process of its own when there is no session bus.
  GtkApplication* application = nullptr;
  // Files and folders handed over from outside: gathered while they keep arriving, then kept
  // until the page takes them.
  std::vector<std::string> arriving;
  std::vector<std::string> arrived;
  guint arrival_timer = 0;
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

void set_window_icon(GtkWindow* window) {
  auto icon = raw_asset("window-icon");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, icon->data(), icon->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

// ---- announcements --------------------------------------------------------------------------

// Orca (43, Debian 12's) presents no live region of WebKitGTK content, but speaks each change of
// the active window's accessible name: an announcement is such a change. Orca passes over a name
// equal to the one it last spoke, so a text said twice in a row comes the second time with a
// space after it.
void announce(const std::string& text) {
  if (!g_shell->main.window) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(g_shell->main.window));
  const char* current = atk_object_get_name(accessible);
  std::string name = text;
  if (current && name == current) name += ' ';
  atk_object_set_name(accessible, name.c_str());
}

// A window the user leaves is called by its title again, so that coming back to it names it, not
// its last announcement; Orca says nothing of a name change of a window other than the active one.
void on_window_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
  if (gtk_window_is_active(window)) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(window));
  const char* current = atk_object_get_name(accessible);
  if (!current || g_shell->config.window.title != current)
    atk_object_set_name(accessible, g_shell->config.window.title.c_str());
}

// The window "main" around `view`: its content area the configured size, centred.
GtkWindow* create_main_window(WebKitWebView* view) {
  const WindowConfig& config = g_shell->config.window;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, config.label.c_str());
  set_window_icon(window);
  // The window's accessible name carries announcements (announce below). ATK reports no change
  // of the first name an object is given, so the window is given its title as its name now.
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(window)), config.title.c_str());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_window_active_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The view is a stop of its own for the keyboard (a Tab past the page's last control lands on
  // it): a screen reader names it as the page is named. Its accessible object is asked for only
  // now, inside the window: made before, it would have no parent, and the page's objects would
  // then seem to a screen reader to be in no window.
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(view)), config.title.c_str());
  // The last window closing ends the program, whatever commands are still running.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { end_process(0); }),
                   nullptr);
  return window;
}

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

// ---- page calls ---------------------------------------------------------------------------

ReplyFn make_reply(WebKitScriptMessageReply* reply);
EmitFn make_emit(double call, const std::string& document);
void run_shell_operation(ShellOperation operation, const json& args, ReplyFn reply);

// The page's number under `name` (its call's), or 0 when it gave none.
double call_number(JSCValue* message, const char* name = "call") {
  if (!jsc_value_is_object(message)) return 0;
  JSCValue* property = jsc_value_object_get_property(message, name);
  double number = jsc_value_is_number(property) ? jsc_value_to_double(property) : 0;
  g_object_unref(property);
  return std::isfinite(number) ? number : 0;
}

std::string string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(property)) {
    // As bytes, so an embedded NUL stays part of the text rather than ending it.
    GBytes* bytes = jsc_value_to_string_as_bytes(property);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) text.assign(data, size);
    g_bytes_unref(bytes);
  }
  g_object_unref(property);
  return text;
}

// A message of the bridge script: a call {command, args (JSON text), call, doc}, or the cancel of
// one {cancel: its number, doc}, answered with null.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer) {
  std::string document = string_property(message, "doc");
  if (double cancelled = call_number(message, "cancel"); cancelled != 0) {
    cancel_page_call({document, cancelled});
    reply_null(make_reply(reply));
    return TRUE;
  }
  double number = call_number(message);
  PageCall call{string_property(message, "command"),
                string_property(message, "args"),
                make_reply(reply),
                make_emit(number, document),
                {document, number}};
  route_page_call(std::move(call), g_shell->handler, run_shell_operation);
  return TRUE;
}

// ---- answers and events -------------------------------------------------------------------

// A page call's pending answer. Its WebKit object is touched, and released, on the UI thread
// only; a copy of the reply function may be dropped on any thread.
struct PendingReply {
  explicit PendingReply(WebKitScriptMessageReply* reply)
      : reply(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  std::atomic<bool> answered{false};
};

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  std::string envelope;
};

// The answer travels as JSON text, parsed by the injected script (a value built here would reach
// the page with its object keys in hash order), and as the text of the reply's error message, so
// that no script value is made on this side. A value has to be made in a script context; WebKit
// releases the context of the page's messages after ten idle seconds, and an answer made in it
// after that (a call answered late, such as a tunnel start that waits for its URL) left WebKit's
// next context holding strings of the released one: the program crashed when that one was
// released in turn. A context of the program's own fails the other way: WebKit carries the
// value into its context, and a long answer freed memory of the wrong engine.
gboolean deliver_on_ui_thread(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  webkit_script_message_reply_return_error_message(delivery->pending->reply,
                                                   delivery->envelope.c_str());
  webkit_script_message_reply_unref(std::exchange(delivery->pending->reply, nullptr));
  return G_SOURCE_REMOVE;
}

// A reply function that may be called from any thread, once; the answer reaches the page on
// the UI thread.
ReplyFn make_reply(WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply);
  return [pending](bool ok, std::string json_text) {
    if (pending->answered.exchange(true)) return;
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + json_text + "}"
                              : "{\"ok\":false,\"error\":" + json_text + "}";
    g_main_context_invoke(nullptr, deliver_on_ui_thread,
                          new Delivery{pending, std::move(envelope)});
  };
}

struct EventDelivery {
  std::string script;
};

// Runs the bridge's event dispatch in the page, if the page shown is the program's own.
gboolean deliver_event_on_ui_thread(gpointer data) {
  std::unique_ptr<EventDelivery> delivery(static_cast<EventDelivery*>(data));
  if (own_page_shown())
    webkit_web_view_evaluate_javascript(g_shell->main.view, delivery->script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// A JSON string that is also a script literal on every engine: nothing outside ASCII.
std::string script_string(const std::string& text) {
  return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Sends an event to the bridge's dispatch: its name, its payload as JSON text (parsed there, so
// keys keep their order), then `tag`: the JSON arguments naming its call, or null for none.
void dispatch_event(const std::string& name, const std::string& payload_json,
                    const std::string& tag) {
  std::string script = "window.__ZORV_DISPATCH__ && window.__ZORV_DISPATCH__(" +
                       script_string(name) + "," + script_string(payload_json) + "," + tag + ")";
  g_main_context_invoke(nullptr, deliver_event_on_ui_thread, new EventDelivery{std::move(script)});
}

// Events of the page call `call` of the document `document`, tagged with the call's number and
// the document's identity, by which the bridge drops events of an earlier document.
EmitFn make_emit(double call, const std::string& document) {
  std::string tag = json(call).dump() + "," + script_string(document);
  return [tag](const std::string& name, std::string payload_json) {
    dispatch_event(name, payload_json, tag);
  };
}

}  // namespace

void emit_program_event(const std::string& name, std::string payload_json) {
  if (g_shell) dispatch_event(name, payload_json, "null");
}

namespace {

// ---- the shell's own operations -----------------------------------------------------------

bool is_utf8(const char* path) { return g_utf8_validate(path, -1, nullptr); }

// A local file as the page is handed it: its path, or, when the path is not UTF-8 (a replaced
// character would name another file), its file:// address, which names it exactly and which the
// commands take.
std::string page_path(const char* path) {
  if (is_utf8(path)) return path;
  gchar* address = g_filename_to_uri(path, nullptr, nullptr);
  std::string text = address ? address : "";
  g_free(address);
  return text;
}

// A file:// address handed in (a drop, the clipboard) as the page is handed it: the local file it
// names; an address naming another machine stays as it is, and the commands refuse it as no local
// file. Nothing for what is no file address at all.
std::optional<std::string> page_path_of_address(const std::string& address) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(address.c_str(), &host, nullptr);
  std::optional<std::string> text;
  if (path) text = host && g_ascii_strcasecmp(host, "localhost") != 0 ? address : page_path(path);
  g_free(path);
  g_free(host);
  return text;
}

void open_file_dialog(const json& args, ReplyFn reply, GtkFileChooserAction action) {
  std::string title = string_arg(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), g_shell->main.window, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  auto* held = new ReplyFn(std::move(reply));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<ReplyFn> reply(static_cast<ReplyFn*>(data));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (!path)
                         reply_null(*reply);
                       else
                         (*reply)(true, json_string(page_path(path)));
                       g_free(path);
                     } else {
                       reply_null(*reply);
                     }
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(const json& args, ReplyFn reply) {
  std::string title = string_arg(args, "title");
  std::string kind = string_arg(args, "kind");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(g_shell->main.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                             string_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title.empty() ? g_shell->config.product_name.c_str() : title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                     std::unique_ptr<ReplyFn> reply(static_cast<ReplyFn*>(data));
                     (*reply)(true, "true");
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   new ReplyFn(std::move(reply)));
  gtk_widget_show(dialog);
}

// Opens a URL with the user's default handler; `reply` may be empty (nobody waits).
void open_with_default_handler(const std::string& url, ReplyFn reply) {
  if (!opener_accepts(url)) {
    if (reply) reply_error(reply, opener_refusal_text(url));
    return;
  }
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyFn> reply(static_cast<ReplyFn*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          if (*reply) reply_null(*reply);
        } else {
          if (*reply) reply_error(*reply, error ? error->message : "cannot open the URL");
          g_clear_error(&error);
        }
      },
      new ReplyFn(std::move(reply)));
}

json take_dropped_paths();
json take_launch_paths();
void read_shareable_clipboard(ReplyFn reply);

void run_shell_operation(ShellOperation operation, const json& args, ReplyFn reply) {
  switch (operation) {
    case ShellOperation::kWindowClose:
      reply_null(reply);
      gtk_window_close(g_shell->main.window);
      return;
    case ShellOperation::kWindowMinimize:
      gtk_window_iconify(g_shell->main.window);
      return reply_null(reply);
    case ShellOperation::kDialogMessage:
      return show_message_dialog(args, std::move(reply));
    case ShellOperation::kDialogOpen:
      return open_file_dialog(args, std::move(reply), GTK_FILE_CHOOSER_ACTION_OPEN);
    case ShellOperation::kDialogSave:
      return open_file_dialog(args, std::move(reply), GTK_FILE_CHOOSER_ACTION_SAVE);
    case ShellOperation::kOpenerOpen:
      return open_with_default_handler(string_arg(args, "url"), std::move(reply));
    case ShellOperation::kDroppedPaths:
      return reply(true, take_dropped_paths().dump());
    case ShellOperation::kClipboardShareable:
      return read_shareable_clipboard(std::move(reply));
    case ShellOperation::kLaunchPaths:
      return reply(true, take_launch_paths().dump());
    case ShellOperation::kAnnounce:  // answered by the shared rules, which call announce
      return reply_null(reply);
  }
}

// ---- the clipboard ------------------------------------------------------------------------

// Files copied in a file manager travel as a list of addresses: text/uri-list (one per line, "#"
// lines are comments), GNOME's x-special/gnome-copied-files ("copy" or "cut", then the
// addresses), and Nautilus's plain text "x-special/nautilus-clipboard\ncopy\n<addresses>". Each
// is handed on as page_path_of_address makes it.
std::vector<std::string> local_paths_of_uri_lines(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (auto path = page_path_of_address(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

constexpr std::string_view kNautilusClipboard = "x-special/nautilus-clipboard\n";

// The lines of a file manager's "copy"/"cut" text after its header lines.
std::string_view after_lines(std::string_view text, int lines) {
  for (int i = 0; i < lines; ++i) {
    std::size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return text;
}

std::string selection_bytes(GtkSelectionData* data) {
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  return bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length)
                             : std::string();
}

// Asks the clipboard for `target` and answers the page from what comes; never waits on the
// window's loop (the clipboard's owner may be slow or gone).
void request_clipboard(const char* target, ReplyFn reply,
                       void (*answer)(const std::string& bytes, const ReplyFn& reply)) {
  struct Request {
    ReplyFn reply;
    void (*answer)(const std::string&, const ReplyFn&);
  };
  gtk_clipboard_request_contents(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(target, FALSE),
      [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
        std::unique_ptr<Request> request(static_cast<Request*>(user));
        request->answer(selection_bytes(data), request->reply);
      },
      new Request{std::move(reply), answer});
}

void read_shareable_clipboard(ReplyFn reply) {
  gtk_clipboard_request_targets(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
        std::unique_ptr<ReplyFn> reply(static_cast<ReplyFn*>(user));
        auto offered = [&](const char* name) {
          GdkAtom wanted = gdk_atom_intern(name, FALSE);
          for (gint i = 0; i < count; ++i)
            if (atoms[i] == wanted) return true;
          return false;
        };
        if (offered("x-special/gnome-copied-files"))
          return request_clipboard("x-special/gnome-copied-files", std::move(*reply),
                                   [](const std::string& bytes, const ReplyFn& reply) {
                                     reply_clipboard_files(
                                         reply, local_paths_of_uri_lines(after_lines(bytes, 1)));
                                   });
        if (offered("text/uri-list"))
          return request_clipboard("text/uri-list", std::move(*reply),
                                   [](const std::string& bytes, const ReplyFn& reply) {
                                     reply_clipboard_files(reply, local_paths_of_uri_lines(bytes));
                                   });
        if (offered("image/png"))
          return request_clipboard("image/png", std::move(*reply),
                                   [](const std::string& bytes, const ReplyFn& reply) {
                                     if (bytes.empty()) return reply_clipboard_nothing(reply);
                                     reply_clipboard_image(reply, bytes);
                                   });
        if (offered("UTF8_STRING") || offered("text/plain;charset=utf-8"))
          return request_clipboard(
              offered("UTF8_STRING") ? "UTF8_STRING" : "text/plain;charset=utf-8",
              std::move(*reply), [](const std::string& bytes, const ReplyFn& reply) {
                // Text is nothing to share, unless it is Nautilus's list of copied files.
                if (!std::string_view(bytes).starts_with(kNautilusClipboard))
                  return reply_clipboard_nothing(reply);
                reply_clipboard_files(reply, local_paths_of_uri_lines(after_lines(bytes, 2)));
              });
        reply_clipboard_nothing(*reply);
      },
      new ReplyFn(std::move(reply)));
}

// ---- drops --------------------------------------------------------------------------------

// The paths of the last drop, handed out once.
json take_dropped_paths() {
  json paths = json::array();
  if (g_shell->drag_dropped) {
    for (const auto& path : g_shell->drag_paths) paths.push_back(path);
    g_shell->drag_paths.clear();
    g_shell->drag_dropped = false;
  }
  return paths;
}

// A new drag over the view forgets the files of any earlier one.
void follow_drag(GdkDragContext* context) {
  if (context == g_shell->drag) return;
  g_shell->drag = context;
  g_shell->drag_paths.clear();
  g_shell->drag_dropped = false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint) {
  follow_drag(context);
  return FALSE;  // the web view handles the motion
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint) {
  follow_drag(context);
  g_shell->drag_paths.clear();  // a drag of text carries no files
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  for (gchar** uri = uris; *uri; ++uri)
    if (auto path = page_path_of_address(*uri)) g_shell->drag_paths.push_back(std::move(*path));
  g_strfreev(uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint) {
  follow_drag(context);
  g_shell->drag_dropped = true;
  return FALSE;  // the web view goes on to deliver the drop to the page
}

// ---- navigation ---------------------------------------------------------------------------

// Follows the shared verdict; true when the web view follows the navigation.
bool follow_navigation(const NavigationRequest& request) {
  return ::follow_navigation(request, g_shell->page_origin, [](const std::string& address) {
    open_with_default_handler(address, {});
  });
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

// ---- paths from outside ------------------------------------------------------------------

// A file manager may start the program once per selected item: what arrives within this pause of
// the last arrival is one share.
constexpr guint kArrivalPauseMs = 500;

// A file given from outside as the page is handed it (page_path); one with no local path
// (another machine's) stays an address, which the commands refuse as no local file.
std::string local_path(GFile* file) {
  gchar* path = g_file_get_path(file);
  if (path) {
    std::string local = page_path(path);
    g_free(path);
    return local;
  }
  gchar* address = g_file_get_uri(file);
  std::string text = address ? address : "";
  g_free(address);
  return text;
}

gboolean hand_over_arrivals(gpointer) {
  ShellState& shell = *g_shell;
  shell.arrival_timer = 0;
  for (auto& path : std::exchange(shell.arriving, {})) shell.arrived.push_back(std::move(path));
  emit_program_event(kPathsArrivedEvent, "null");
  if (shell.main.window) gtk_window_present(shell.main.window);
  return G_SOURCE_REMOVE;
}

// A later start of the program handed over its files and folders.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
  ShellState& shell = *g_shell;
  for (gint at = 0; at < count; ++at) shell.arriving.push_back(local_path(files[at]));
  if (shell.arrival_timer) g_source_remove(shell.arrival_timer);
  shell.arrival_timer = g_timeout_add(kArrivalPauseMs, hand_over_arrivals, nullptr);
}

// A later start without paths: the window comes to the front.
void on_activate(GApplication*, gpointer) {
  if (g_shell->main.window) gtk_window_present(g_shell->main.window);
}

// The paths handed over and not yet taken, once.
json take_launch_paths() {
  json paths = json::array();
  for (auto& path : std::exchange(g_shell->arrived, {})) paths.push_back(std::move(path));
  return paths;
}

// Registers the program under its id on the session bus. When another process of the user holds
// the id, `launch_paths` (read relative to this process's folder) go to it, or it is asked to
// come to the front, and this process ends. Without a session bus the program runs on its own.
void register_single_instance(const std::vector<std::string>& launch_paths) {
  ShellState& shell = *g_shell;
  shell.application = gtk_application_new(shell.config.app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  std::vector<GFile*> files;
  for (const auto& argument : launch_paths)
    files.push_back(g_file_new_for_commandline_arg(argument.c_str()));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error)) {
    g_message("cannot register with the session bus, so this window runs on its own: %s",
              error->message);
    g_clear_error(&error);
  } else if (!g_application_get_dbus_connection(G_APPLICATION(shell.application))) {
    g_message("no session bus: this window runs on its own");
  } else if (g_application_get_is_remote(G_APPLICATION(shell.application))) {
    if (files.empty())
      g_application_activate(G_APPLICATION(shell.application));
    else
      g_application_open(G_APPLICATION(shell.application), files.data(),
                         static_cast<gint>(files.size()), "");
    g_dbus_connection_flush_sync(
        g_application_get_dbus_connection(G_APPLICATION(shell.application)), nullptr, nullptr);
    end_process(0);
  }
  // This start's own paths are an arrival like any other: a file manager that starts the program
  // once per selected item sends the rest within moments, and they all make one share.
  for (GFile* file : files) {
    shell.arriving.push_back(local_path(file));
    g_object_unref(file);
  }
  if (!shell.arriving.empty())
    shell.arrival_timer = g_timeout_add(kArrivalPauseMs, hand_over_arrivals, nullptr);
  g_signal_connect(shell.application, "open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(shell.application, "activate", G_CALLBACK(on_activate), nullptr);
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
                   G_CALLBACK(on_page_call), nullptr);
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
  const WindowConfig& config = shell.config.window;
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
  shell.main.window = create_main_window(shell.main.view);
  if (shell.application) gtk_application_add_window(shell.application, shell.main.window);
  gtk_widget_show_all(GTK_WIDGET(shell.main.window));
  shell.windows.windows.emplace_back(shell.config.window.label, &shell.main);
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
  if (auto started = g_shell->hook(g_shell->windows); !started) stop_with_failure(started.error());
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string run_shell(const ShellConfig& config, CommandHandler handler, StartupHook hook) {
  apply_renderer_defaults();
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::string("cannot open display: ") + (display ? display : "(DISPLAY is not set)");
  }

  g_shell = new ShellState{};
  ShellState& shell = *g_shell;
  shell.config = config;
  shell.handler = std::move(handler);
  shell.hook = std::move(hook);
  shell.page_origin = config.scheme + "://localhost";
  shell.automation = started_by_webdriver();
  register_single_instance(config.launch_paths);
  set_announcer(announce);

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
