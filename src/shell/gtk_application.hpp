#pragma once
// One window per user session: the program registered under its id on the session bus, so that a
// later start hands its paths to the running process (GApplication).
#include <gtk/gtk.h>

#include "shell/shell.hpp"

// Registers the program under its id. When another process of the user holds the id, the
// configuration's launch paths (read relative to this process's folder) go to it, or it is asked
// to come to the front, and this process ends. Otherwise this start's own paths, and those of
// later starts, arrive at the shell core. Without a session bus the program runs on its own.
GtkApplication* register_single_instance(const ShellConfig& config);
