#pragma once
// The GTK window around the web view, and what it tells a screen reader.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/shell.hpp"

// The window around `view`: its content area the configured size, centred. Its destruction ends
// the program.
GtkWindow* create_main_window(WebKitWebView* view, const WindowConfig& config);

// Has the screen reader say `text` now. Orca (43, Debian 12's) presents no live region of
// WebKitGTK content, but speaks each change of the active window's accessible name: an
// announcement is such a change. Orca passes over a name equal to the one it last spoke, so a
// text said twice in a row comes the second time with a space after it.
void announce_in_window(GtkWindow* window, const std::string& text);
