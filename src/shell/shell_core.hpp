#pragma once
// The shell core: everything of the window's page contract that is not its system's API, written
// once for every backend. A backend starts it with what it provides (backend.hpp) and hands it
// the page's messages, drops and paths from outside; the core decodes, routes, answers, runs the
// shell's own operations and keeps the queues the page takes from.
//
// Everything here runs on the UI thread, except where said.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/page_paths.hpp"
#include "shell/shell.hpp"

// A file manager may start the program once per selected item: what arrives within this pause of
// the last arrival is one share.
inline constexpr unsigned kArrivalPauseMs = 500;

// A message of the bridge script, decoded: a call {"command", "args" (JSON text), "call" (the
// page's number), "doc" (the document's identity)}, the cancel of one {"cancel": its number,
// "doc"}, or the notice of a drop {"drop": true}, whose files the backend reads beside it.
struct PageMessage {
  enum class Kind { kCall, kCancel, kDrop, kNone } kind = Kind::kNone;
  std::string command;
  std::string args_json = "{}";
  std::string call_json = "0";  // the page's number for the call, as it wrote it
  double number = 0;            // that number, or 0 when it is no finite number
  std::optional<std::string> document;
};
PageMessage decode_page_message(std::string_view text);

// Starts the core of the process's one shell. Replaces a core started before (tests start many).
void start_shell_core(const ShellConfig& config, ShellProgram program, Backend backend);

// The page's message `text`. A call is answered, once, through `answer` with the envelope
// {"call":..,"doc":..,"ok":true,"value":..} or {..,"ok":false,"error":".."}; `answer` may be
// called from any thread. Returns the message's kind: what is no call is never answered.
PageMessage::Kind receive_page_message(std::string_view text,
                                       std::function<void(std::string envelope)> answer);

// The files of a drop onto the page, handed out once to the page's next ask; nothing forgets an
// earlier drop's. What the path rule refuses is left out and said on standard error.
void paths_dropped(std::vector<OutsidePath> paths);

// Files and folders handed to the program from outside (its own command line, a later start):
// gathered while they keep arriving, then told to the page, whose window comes to the front.
// None: the window only comes to the front. What the path rule refuses is left out and said on
// standard error.
void paths_arrive(std::vector<OutsidePath> paths);
// A later start is on its way: the gathering of arrivals waits for it.
void hold_arrivals_open();

// Opens an address with the user's default handler if the opener's rule accepts it (a link the
// page followed, say); nobody waits for the outcome.
void open_with_default_handler(const std::string& url);

// The configuration the core was started with.
const ShellConfig& shell_config();

// Runs the program's start-up hook once, on the UI thread, when the configured window `main`
// exists; a failure stops the program (stop_with_failure).
void run_startup_hook(ShellWindow& main);
