#pragma once
// What pages from the embedded files may ask of the shell itself (calls named "plugin:..."),
// the URL opener's rule, and the content security policy sent with every page.
#include <string>
#include <string_view>

// The shell's own operations that the window's permission set grants.
enum class ShellOperation {
  kWindowClose,
  kWindowMinimize,
  kDialogMessage,
  kDialogOpen,
  kDialogSave,
  kOpenerOpen,
  kDroppedPaths,  // the native paths of the files of the last drop onto the page
  // What the clipboard holds that can be shared: files copied in a file manager, or a picture
  // (kept as a file of the user's own); {"kind":"files","paths":[...]}, {"kind":"image",
  // "path":...} or {"kind":"none"}
  kClipboardShareable,
  // The files and folders handed to the program from outside (its command line, or a later start
  // of it that found it running) that the page has not taken yet; a JSON array of native paths
  kLaunchPaths,
  // Says a text to the user's screen reader now, where the platform's screen readers do not
  // present the page's live regions; answered in the shared rules (shell_calls), never by a backend
  kAnnounce,
};

struct ShellCallDecision {
  enum class Kind { kGranted, kRefused, kUnknown } kind;
  ShellOperation operation{};  // when granted
  std::string refusal;         // when refused: the text the page's call fails with (an unknown
                               // name fails with the program's text for an unknown command)
};

// Decides a call whose name begins with "plugin:".
ShellCallDecision decide_shell_call(std::string_view name);

// The opener's rule: "mailto:", "tel:", "http://" or "https://", then a word character, then at
// least one more character other than a line feed.
bool opener_accepts(std::string_view url);

// The refusal text of a URL the opener does not accept.
std::string opener_refusal_text(std::string_view url);

// The policy text, sent as a header with every page.
std::string content_security_policy();
