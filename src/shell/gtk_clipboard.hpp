#pragma once
// What GTK and GIO read for the shell: file addresses, and the clipboard.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/backend.hpp"

// A file:// address handed in (a drop, the clipboard): the local file it names, or the address
// itself when it names another machine's. Nothing for what is no file address at all.
std::optional<OutsidePath> outside_path_of_address(const std::string& address);

using ClipboardFn = std::function<void(ClipboardContent)>;

// What the clipboard holds that can be shared: files copied in a file manager, else a PNG
// picture, else nothing. Never waits on the window's loop (the clipboard's owner may be slow or
// gone): `done` is called later.
void read_gtk_clipboard(ClipboardFn done);
