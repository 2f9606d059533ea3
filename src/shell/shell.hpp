#pragma once
// What the program needs of a webview application shell: one configured window showing the
// embedded page on the program's own scheme, a global script bridge whose calls reach one
// handler, a start-up hook, and the shell's own operations under the window's permissions.
//
// The rules live once in the shell core (shell_core, shell_calls, page_paths, page_serving,
// navigation, permissions); a backend (gtk_shell.cpp: GTK 3 + WebKitGTK; webview2_shell.cpp:
// Win32 + WebView2) provides what backend.hpp lists, `show_window` and `run_shell`.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;                   // path under the page root
  int width = 0, height = 0;          // content area, logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  bool resizable = true;
};

struct ShellConfig {
  std::string app_id;        // reverse-domain identifier
  std::string product_name;  // "Zorv"
  std::string version;
  std::string scheme;  // the program's own scheme the page is served on
  WindowConfig window;
  // Files and folders named on the command line, as given (relative paths, file:// addresses):
  // bytes on Linux, on Windows UTF-8 that keeps lone surrogates (see page_paths.hpp).
  std::vector<std::string> launch_paths;
};

// Answers a page call. May be called from any thread, exactly once. `json` is the result as
// JSON text when `ok`, otherwise the error text written as a JSON string.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// Sends the page a named event with a JSON payload, tagged with the page call it belongs to. May
// be called from any thread, any number of times; the page receives the events in order, on its
// own thread, for as long as it is shown.
using EmitFn = std::function<void(const std::string& name, std::string payload_json)>;

// Sends the page shown now (whichever document it is) an event of the whole program, tagged with
// no call. May be called from any thread, before the shell runs too (it is dropped then).
void emit_program_event(const std::string& name, std::string payload_json);

// The event that tells the page that files and folders were handed to the program from outside
// (a later start of it); the page takes them with the shell operation "plugin:launch|paths".
inline constexpr const char* kPathsArrivedEvent = "paths-arrived";

// Whether the page has cancelled its call (`window.__ZORV__.cancel(callId)`). May be asked from
// any thread, any number of times.
using CancelledFn = std::function<bool()>;

// Handles a page call that is not one of the shell's own ("plugin:..."). Returns false when the
// name is not the program's; the shell then refuses the call. `emit` sends events of this call;
// `cancelled` tells whether the page has cancelled it.
using CommandHandler = std::function<bool(const std::string& name, const std::string& args_json,
                                          ReplyFn reply, EmitFn emit, CancelledFn cancelled)>;

class ShellWindows;  // the shell's windows by label, valid during the start-up hook

// Looks up a window by label; nullptr when there is none.
struct ShellWindow;
ShellWindow* find_window(ShellWindows& windows, const std::string& label);
// Shows a window; the error is the shell's description.
std::expected<void, std::string> show_window(ShellWindow& window);

// The status the program ends with when the shell cannot start or its start-up fails.
inline constexpr int kFailureStatus = 101;

// Ends the program with `kFailureStatus`, the description on standard error after
// "error while running Zorv desktop app: ".
[[noreturn]] void stop_with_failure(const std::string& description);

// Runs once on the UI thread after the configured window exists. An error stops the program
// (`stop_with_failure`).
using StartupHook = std::function<std::expected<void, std::string>(ShellWindows&)>;

// What the program hands the shell at start-up: the shell knows nothing of the commands above it.
struct ShellProgram {
  CommandHandler handler;
  // Keeps a picture pasted from the clipboard (its PNG bytes) as a file of the user's own for
  // its share: the file's path, or the error of keeping it. Called on a thread of its own.
  std::function<std::expected<std::string, std::string>(std::string_view png)> keep_pasted_picture;
  // The text a call of a name neither the shell nor the program knows fails with.
  std::function<std::string(std::string_view name)> unknown_command_text;
  StartupHook hook;
};

// Runs the shell until the last window closes, then ends the process with status 0. Returns
// only when the shell cannot start, with its description of the failure.
std::string run_shell(const ShellConfig& config, ShellProgram program);
