#include "shell/gtk_application.hpp"

#include <vector>

#include "platform/this_process.hpp"
#include "shell/shell_core.hpp"

namespace {

// A file given from outside as the core takes it: its local path; one with no local path
// (another machine's) as its address.
OutsidePath outside_path(GFile* file) {
  gchar* path = g_file_get_path(file);
  OutsidePath outside;
  if (path) {
    outside.native = path;
  } else {
    gchar* address = g_file_get_uri(file);
    outside = {address ? address : "", true};
    g_free(address);
  }
  g_free(path);
  return outside;
}

// A later start of the program handed over its files and folders.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
  std::vector<OutsidePath> paths;
  for (gint at = 0; at < count; ++at) paths.push_back(outside_path(files[at]));
  paths_arrive(std::move(paths));
}

// A later start without paths: the window comes to the front.
void on_activate(GApplication*, gpointer) { paths_arrive({}); }

}  // namespace

GtkApplication* register_single_instance(const ShellConfig& config) {
  GtkApplication* application =
      gtk_application_new(config.app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  std::vector<GFile*> files;
  for (const auto& argument : config.launch_paths)
    files.push_back(g_file_new_for_commandline_arg(argument.c_str()));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    g_message("cannot register with the session bus, so this window runs on its own: %s",
              error->message);
    g_clear_error(&error);
  } else if (!g_application_get_dbus_connection(G_APPLICATION(application))) {
    g_message("no session bus: this window runs on its own");
  } else if (g_application_get_is_remote(G_APPLICATION(application))) {
    if (files.empty())
      g_application_activate(G_APPLICATION(application));
    else
      g_application_open(G_APPLICATION(application), files.data(), static_cast<gint>(files.size()),
                         "");
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(G_APPLICATION(application)),
                                 nullptr, nullptr);
    end_process(0);
  }
  // This start's own paths are an arrival like any other: a file manager that starts the program
  // once per selected item sends the rest within moments, and they all make one share.
  std::vector<OutsidePath> paths;
  for (GFile* file : files) {
    paths.push_back(outside_path(file));
    g_object_unref(file);
  }
  if (!paths.empty()) paths_arrive(std::move(paths));
  g_signal_connect(application, "open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  return application;
}
