#include "shell/gtk_window.hpp"

#include <cstring>

#include "platform/this_process.hpp"
#include "shell/embedded_assets.hpp"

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

}  // namespace

void announce_in_window(GtkWindow* window, const std::string& text) {
  if (!window) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(window));
  const char* current = atk_object_get_name(accessible);
  std::string name = text;
  if (current && name == current) name += ' ';
  atk_object_set_name(accessible, name.c_str());
}

namespace {

// A window the user leaves is called by its title again, so that coming back to it names it, not
// its last announcement; Orca says nothing of a name change of a window other than the active one.
void on_window_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
  if (gtk_window_is_active(window)) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(window));
  const char* current = atk_object_get_name(accessible);
  const char* title = gtk_window_get_title(window);
  if (title && (!current || std::strcmp(title, current) != 0))
    atk_object_set_name(accessible, title);
}

}  // namespace

GtkWindow* create_main_window(WebKitWebView* view, const WindowConfig& config) {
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
  // The window's accessible name carries announcements (announce_in_window). ATK reports no change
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
