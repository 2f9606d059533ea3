#pragma once
// What every backend uses to route and answer page calls, and to read the arguments of its own
// operations.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"
#include "shell/shell.hpp"

// A JSON string for a text of the native side; ill-formed UTF-8 never throws (it is replaced).
std::string json_string(const std::string& text);

void reply_error(const ReplyFn& reply, const std::string& text);
void reply_null(const ReplyFn& reply);

// The string under `key` of an argument object; empty when absent or of another type.
std::string string_arg(const nlohmann::json& args, const char* key);

// The answers of the clipboard operation (ShellOperation::kClipboardShareable): files copied in a
// file manager, by their paths as the page is handed them; a picture, by the path of the file it
// was kept as; or nothing to share.
void reply_clipboard_files(const ReplyFn& reply, const std::vector<std::string>& paths);
void reply_clipboard_image(const ReplyFn& reply, const std::string& path);
void reply_clipboard_nothing(const ReplyFn& reply);

// What names a page call: the identity of the document that made it and the page's number for it
// (a reloaded page numbers its calls from 1 again).
struct PageCallKey {
  std::string document;
  double number = 0;
  auto operator<=>(const PageCallKey&) const = default;
};

// A page call as its backend received it: the name, the arguments as JSON text, how to answer it,
// how to send the events of this call, and what names it.
struct PageCall {
  std::string name;
  std::string args_json;
  ReplyFn reply;
  EmitFn emit;
  PageCallKey key;
};

// The backend's part of a page call: runs one of the shell's own operations that the window's
// permissions grant. `args` is the call's argument object (discarded JSON when it is none).
using ShellOperationRunner =
    std::function<void(ShellOperation operation, const nlohmann::json& args, ReplyFn reply)>;

// Routes a page call: a "plugin:" name goes through the window's permissions to the shell's own
// operation or is refused; any other name goes to the program's commands; a name neither knows
// fails with the program's text for an unknown command. A command call can be cancelled by its
// key until the handler lets go of its `cancelled` function.
void route_page_call(PageCall call, const ShellProgram& program,
                     const ShellOperationRunner& run_operation);

// How a backend has a text said by the screen reader now (ShellOperation::kAnnounce). Set once,
// before the page loads, by a backend whose platform's screen readers do not present the page's
// live regions; with none set, an announcement is answered and nothing more is done, as the page's
// live regions already speak there. Called on the thread that routes page calls.
using Announcer = std::function<void(const std::string& text)>;
void set_announcer(Announcer announcer);

// The page's cancel of one of its calls: the command sees it through its `cancelled` function. A
// key of no running command (unknown, finished, another document's) changes nothing.
void cancel_page_call(const PageCallKey& key);
