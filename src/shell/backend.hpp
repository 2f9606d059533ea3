#pragma once
// What a backend provides to the shell core, and nothing more. A backend is one file that makes
// the window and its web view with its system's API, serves the page (page_response) and judges
// navigations (follow_navigation), hands the core each message of the bridge script as a text
// (receive_page_message), the files of each drop and each batch of paths from outside, fills a
// `Backend` for `start_shell_core`, and defines `show_window` and `run_shell` (shell.hpp). Every
// rule of the page (message decoding, answers, events, the shell's operations, the path rule,
// the launch, drop and clipboard queues, the batching of arrivals) is the core's.
//
// Each function is called on the UI thread, except `run_on_ui_thread`, called from any thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_paths.hpp"

struct FileDialogRequest {
  std::string title;  // empty: the system's own
  bool save = false;  // a save dialog (asking before overwriting), else an open dialog
};

struct MessageDialogRequest {
  enum class Kind { kInfo, kWarning, kError };
  std::string title;
  std::string message;
  Kind kind = Kind::kInfo;
};

// What the clipboard holds that can be shared, in this order of preference.
struct ClipboardContent {
  std::string error;               // reading it failed: the page is told this text
  std::vector<OutsidePath> files;  // files copied in a file manager
  std::optional<std::string> png;  // a picture, as the bytes of a PNG file
};

struct Backend {
  // Runs `task` on the UI thread: at once when called there, else soon. Dropped when the window
  // is gone (the process is ending).
  std::function<void(std::function<void()> task)> run_on_ui_thread;
  // Hands the page shown now a message of the bridge (an event): dropped unless the page shown
  // is the program's own.
  std::function<void(const std::string& message)> post_to_page;
  // Calls `fire` once after `milliseconds`; a new call replaces the timer still waiting.
  std::function<void(unsigned milliseconds, std::function<void()> fire)> restart_timer;
  std::function<void()> present;  // to the front, restored if minimised
  std::function<void()> close;    // as the window's close button
  std::function<void()> minimize;
  // The chosen file's native path (see OutsidePath), nothing when cancelled, or the dialog's error.
  std::function<void(const FileDialogRequest&,
                     std::function<void(std::expected<std::optional<std::string>, std::string>)>)>
      file_dialog;
  // Shows a message and calls `closed` once the user has closed it.
  std::function<void(const MessageDialogRequest&, std::function<void()> closed)> message_dialog;
  // Opens an address the opener's rule accepts with the user's default handler; `done` gets
  // nothing, or the system's error.
  std::function<void(const std::string& url,
                     std::function<void(std::optional<std::string> error)> done)>
      open_url;
  // Reads the clipboard without waiting on the window's loop; `done` may be called later.
  std::function<void(std::function<void(ClipboardContent)> done)> read_clipboard;
  // Has the screen reader say a text now; empty where the page's live regions already speak.
  std::function<void(const std::string& text)> announce;
};
