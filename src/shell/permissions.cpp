#include "shell/permissions.hpp"

#include <array>
#include <utility>

#include "platform/system_text.hpp"
#include "text/utf8.hpp"

namespace {

struct GrantedCall {
  std::string_view name;
  ShellOperation operation;
};

// The window's permission set: exactly these shell operations, nothing else.
constexpr std::array<GrantedCall, 10> kGranted = {{
    {"plugin:window|close", ShellOperation::kWindowClose},
    {"plugin:window|minimize", ShellOperation::kWindowMinimize},
    {"plugin:dialog|message", ShellOperation::kDialogMessage},
    {"plugin:dialog|open", ShellOperation::kDialogOpen},
    {"plugin:dialog|save", ShellOperation::kDialogSave},
    {"plugin:opener|open", ShellOperation::kOpenerOpen},
    {"plugin:drop|paths", ShellOperation::kDroppedPaths},
    {"plugin:clipboard|shareable", ShellOperation::kClipboardShareable},
    {"plugin:launch|paths", ShellOperation::kLaunchPaths},
    {"plugin:screen_reader|announce", ShellOperation::kAnnounce},
}};

// Operations the shell has but does not grant to the window.
constexpr std::array<std::string_view, 22> kRefused = {
    "plugin:window|set_title",
    "plugin:window|set_size",
    "plugin:window|set_min_size",
    "plugin:window|set_max_size",
    "plugin:window|set_position",
    "plugin:window|set_resizable",
    "plugin:window|set_fullscreen",
    "plugin:window|set_always_on_top",
    "plugin:window|set_decorations",
    "plugin:window|set_icon",
    "plugin:window|maximize",
    "plugin:window|unmaximize",
    "plugin:window|hide",
    "plugin:window|show",
    "plugin:window|center",
    "plugin:window|start_dragging",
    "plugin:window|destroy",
    "plugin:opener|execute",
    "plugin:opener|spawn",
    "plugin:opener|kill",
    "plugin:opener|stdin_write",
    "plugin:opener|open_path",
};

constexpr std::array<std::string_view, 4> kOpenerSchemes = {"mailto:", "tel:", "http://",
                                                            "https://"};

// The first character of well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> first_char(std::string_view text) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t at = 1; at < length; ++at) c = (c << 6) | (byte(at) & 0x3F);
  return {c, length};
}

}  // namespace

ShellCallDecision decide_shell_call(std::string_view name) {
  for (const auto& granted : kGranted)
    if (granted.name == name) return {ShellCallDecision::Kind::kGranted, granted.operation, {}};
  for (auto refused : kRefused)
    if (refused == name)
      return {ShellCallDecision::Kind::kRefused,
              {},
              std::string(name) + " not allowed: the window's permissions do not grant it"};
  return {ShellCallDecision::Kind::kUnknown, {}, {}};
}

bool opener_accepts(std::string_view url) {
  // A NUL would end the address the system is handed, so a longer one would open a shorter one.
  if (!is_valid_utf8(url) || url.find('\0') != std::string_view::npos) return false;
  for (auto scheme : kOpenerSchemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    if (rest.empty()) return false;
    auto [first, length] = first_char(rest);
    if (!is_word_char(first)) return false;
    std::string_view tail = rest.substr(length);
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
