/*
 * Turns file addresses and clipboard data into what the shell can share. A clipboard read takes
 * two asynchronous steps: GTK first reports the formats on offer, then the best one is requested
 * and its bytes are parsed into a ClipboardContent. The caller's callback lives on the heap
 * between the steps, and each GTK callback takes ownership of what it was passed.
 */
#include "shell/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <vector>

std::optional<OutsidePath> outside_path_of_address(const std::string& address) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(address.c_str(), &host, nullptr);
  std::optional<OutsidePath> outside;
  if (path)
    outside = host && g_ascii_strcasecmp(host, "localhost") != 0 ? OutsidePath{address, true}
                                                                 : OutsidePath{path};
  g_free(path);
  g_free(host);
  return outside;
}

namespace {

// ---- the clipboard ------------------------------------------------------------------------

// Files copied in a file manager travel as a list of addresses: text/uri-list (one per line, "#"
// lines are comments), GNOME's x-special/gnome-copied-files ("copy" or "cut", then the
// addresses), and Nautilus's plain text "x-special/nautilus-clipboard\ncopy\n<addresses>".
std::vector<OutsidePath> paths_of_uri_lines(std::string_view text) {
  std::vector<OutsidePath> paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Lines may end in CRLF; a carriage return left on would become part of the file name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (auto path = outside_path_of_address(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

// The closing newline makes the check match the whole first line, not just its beginning.
constexpr std::string_view kNautilusClipboard = "x-special/nautilus-clipboard\n";

// The lines of a file manager's "copy"/"cut" text after its header lines.
std::string_view after_lines(std::string_view text, int lines) {
  for (int i = 0; i < lines; ++i) {
    std::size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return text;
}

// Asks the clipboard for `target` and reads what comes; never waits on the window's loop (the
// clipboard's owner may be slow or gone).
void request_clipboard(const char* target, ClipboardFn done,
                       ClipboardContent (*read)(std::string bytes)) {
  // Carries the callback and the parser through GTK's single user pointer; `read` is a plain
  // function pointer, so a parser cannot capture anything.
  struct Request {
    ClipboardFn done;
    ClipboardContent (*read)(std::string);
  };
  gtk_clipboard_request_contents(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(target, FALSE),
      [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
        std::unique_ptr<Request> request(static_cast<Request*>(user));
        gint length = 0;
        const guchar* bytes =
            data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
        // Missing or empty data is parsed as an empty string, so `done` is still called when the
        // owner delivers nothing.
        request->done(request->read(bytes && length > 0
                                        ? std::string(reinterpret_cast<const char*>(bytes), length)
                                        : std::string()));
      },
      new Request{std::move(done), read});
}

}  // namespace

void read_gtk_clipboard(ClipboardFn done) {
  gtk_clipboard_request_targets(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
        std::unique_ptr<ClipboardFn> done(static_cast<ClipboardFn*>(user));
        // Atoms are interned, so equal names compare equal as atoms. `atoms` is used only during
        // this callback, before the second request is answered.
        auto offered = [&](const char* name) {
          GdkAtom wanted = gdk_atom_intern(name, FALSE);
          for (gint i = 0; i < count; ++i)
            if (atoms[i] == wanted) return true;
          return false;
        };
        // The order decides when several formats are offered: file lists come before a picture,
        // and plain text is last. Each branch moves the callback into its own request and returns,
        // so it is called once.
        if (offered("x-special/gnome-copied-files"))
          return request_clipboard(
              "x-special/gnome-copied-files", std::move(*done), [](std::string bytes) {
                return ClipboardContent{{}, paths_of_uri_lines(after_lines(bytes, 1)), {}};
              });
        if (offered("text/uri-list"))
          return request_clipboard("text/uri-list", std::move(*done), [](std::string bytes) {
            return ClipboardContent{{}, paths_of_uri_lines(bytes), {}};
          });
        if (offered("image/png"))
          return request_clipboard("image/png", std::move(*done), [](std::string bytes) {
            return ClipboardContent{{}, {}, std::move(bytes)};
          });
        if (offered("UTF8_STRING") || offered("text/plain;charset=utf-8"))
          return request_clipboard(
              offered("UTF8_STRING") ? "UTF8_STRING" : "text/plain;charset=utf-8", std::move(*done),
              [](std::string bytes) {
                // Text is nothing to share, unless it is Nautilus's list of copied files.
                if (!std::string_view(bytes).starts_with(kNautilusClipboard))
                  return ClipboardContent{};
                return ClipboardContent{{}, paths_of_uri_lines(after_lines(bytes, 2)), {}};
              });
        (*done)({});
      },
      new ClipboardFn(std::move(done)));
}
