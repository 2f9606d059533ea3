#include "shell/permissions.hpp"

#include <glib.h>

#include <array>
#include <utility>

namespace {

struct GrantedCall {
  std::string_view name;
  ShellOperation operation;
};

// The window's permission set: exactly these shell operations, nothing else.
constexpr std::array<GrantedCall, 7> kGranted = {{
    {"plugin:window|close", ShellOperation::kWindowClose},
    {"plugin:window|minimize", ShellOperation::kWindowMinimize},
    {"plugin:dialog|message", ShellOperation::kDialogMessage},
    {"plugin:dialog|open", ShellOperation::kDialogOpen},
    {"plugin:dialog|save", ShellOperation::kDialogSave},
    {"plugin:opener|open", ShellOperation::kOpenerOpen},
    {"plugin:drop|paths", ShellOperation::kDroppedPaths},
}};

// Operations the shell has but does not grant to the window.
constexpr std::array<std::string_view, 22> kRefused = {
    "plugin:window|set_title",    "plugin:window|set_size",      "plugin:window|set_min_size",
    "plugin:window|set_max_size", "plugin:window|set_position",  "plugin:window|set_resizable",
    "plugin:window|set_fullscreen", "plugin:window|set_always_on_top", "plugin:window|set_decorations",
    "plugin:window|set_icon",     "plugin:window|maximize",      "plugin:window|unmaximize",
    "plugin:window|hide",         "plugin:window|show",          "plugin:window|center",
    "plugin:window|start_dragging", "plugin:window|destroy",     "plugin:opener|execute",
    "plugin:opener|spawn",        "plugin:opener|kill",          "plugin:opener|stdin_write",
    "plugin:opener|open_path",
};

constexpr std::array<std::string_view, 4> kOpenerSchemes = {"mailto:", "tel:", "http://", "https://"};

bool is_word_char(gunichar c) {
  return g_unichar_isalnum(c) || g_unichar_ismark(c) ||
         g_unichar_type(c) == G_UNICODE_CONNECT_PUNCTUATION;
}

}  // namespace

ShellCallDecision decide_shell_call(std::string_view name) {
  for (const auto& granted : kGranted)
    if (granted.name == name) return {ShellCallDecision::Kind::kGranted, granted.operation, {}};
  for (auto refused : kRefused)
    if (refused == name)
      return {ShellCallDecision::Kind::kRefused, {},
              std::string(name) + " not allowed: the window's permissions do not grant it"};
  return {ShellCallDecision::Kind::kUnknown, {}, unknown_call_text(name)};
}

std::string unknown_call_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool opener_accepts(std::string_view url) {
  if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) return false;
  for (auto scheme : kOpenerSchemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    if (rest.empty()) return false;
    const char* first = rest.data();
    if (!is_word_char(g_utf8_get_char(first))) return false;
    const char* after = g_utf8_next_char(first);
    std::string_view tail(after, rest.data() + rest.size() - after);
    return !tail.empty() && tail.front() != '\n';
  }
  return false;
}

std::string opener_refusal_text(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

std::string content_security_policy() {
  // The bridge's scheme and address stay named so that the policy reads the same on every
  // platform; WebKitGTK carries the bridge over script messages, which the policy does not govern.
  return "default-src 'self'; img-src 'self' data: https:; script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost https: "
         "http:";
}
