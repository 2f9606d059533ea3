// The reference of the benchmark: the smallest program on the same toolkit and web view that
// shows the program's three page files from its own secure scheme, with WebKit's default
// settings. It reads the files from the folder named by its one argument.
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_dir;

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !strcmp(path, "/")) path = "/index.html";
  const char* mime = g_str_has_suffix(path, ".js")    ? "text/javascript"
                     : g_str_has_suffix(path, ".css") ? "text/css"
                                                      : "text/html";
  gchar* file = g_build_filename(page_dir, path, NULL);
  gchar* body = NULL;
  gsize size = 0;
  if (strstr(path, "..") || !g_file_get_contents(file, &body, &size, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s PAGE_FOLDER\n", argv[0]);
    return 2;
  }
  page_dir = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zorv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zorv");
  webkit_web_context_register_uri_scheme(context, "zorv", serve, NULL, NULL);

  // The page's script expects the program's bridge object; a stand-in that answers every call
  // with null shows the same logged-out page.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* stub =
      webkit_user_script_new("window.__ZORV__ = { invoke: () => Promise.resolve(null) };",
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 680);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zorv://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
