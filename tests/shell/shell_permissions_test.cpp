/*
 * Checks the shell's fixed rules: the content security policy, which operations a page may call,
 * and which addresses may be opened. decide_shell_call sorts a name into granted, refused or
 * unknown, and unknown names also pass through route_page_call to check the text that is answered.
 * The tests share no state and need no started shell core.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_calls.hpp"

TEST(ContentSecurityPolicy, IsTheFiveDirectivesInOrder) {
  // The whole string is compared, so the order and spacing of the directives count. The adjacent
  // literals join into one line.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data: https:; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost "
            "https: http:");
}

TEST(ShellPermissions, GrantExactlyTheWindowDialogOpenerAndDropOperations) {
  struct Granted {
    const char* name;
    ShellOperation operation;
  };
  for (auto [name, operation] : {
           Granted{"plugin:window|close", ShellOperation::kWindowClose},
           Granted{"plugin:window|minimize", ShellOperation::kWindowMinimize},
           Granted{"plugin:dialog|message", ShellOperation::kDialogMessage},
           Granted{"plugin:dialog|open", ShellOperation::kDialogOpen},
           Granted{"plugin:dialog|save", ShellOperation::kDialogSave},
           Granted{"plugin:opener|open", ShellOperation::kOpenerOpen},
           Granted{"plugin:drop|paths", ShellOperation::kDroppedPaths},
           Granted{"plugin:clipboard|shareable", ShellOperation::kClipboardShareable},
           Granted{"plugin:launch|paths", ShellOperation::kLaunchPaths},
           Granted{"plugin:screen_reader|announce", ShellOperation::kAnnounce},
       }) {
    // A grant also names the operation to run, so both are checked: a name mapped to the wrong
    // operation would still pass as granted.
    auto decision = decide_shell_call(name);
    EXPECT_EQ(decision.kind, ShellCallDecision::Kind::kGranted) << name;
    EXPECT_EQ(decision.operation, operation) << name;
  }
}

TEST(ShellPermissions, RefuseWindowChangesAndProcessCommands) {
  // These names are known and turned down with a reason, unlike unknown ones. The refusal repeats
  // the full name, and speaks of the window's permissions for opener names too.
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_position",
        "plugin:window|set_min_size", "plugin:window|maximize", "plugin:window|set_always_on_top",
        "plugin:opener|execute", "plugin:opener|spawn", "plugin:opener|kill",
        "plugin:opener|stdin_write", "plugin:opener|open_path"}) {
    auto decision = decide_shell_call(name);
    EXPECT_EQ(decision.kind, ShellCallDecision::Kind::kRefused) << name;
    EXPECT_EQ(decision.refusal,
              std::string(name) + " not allowed: the window's permissions do not grant it");
  }
}

// Unknown to the shell: the call fails with the program's text for an unknown command.
TEST(ShellPermissions, UnknownOperationsAreNotFound) {
  // No handler is set, so the expected answer can come only from the text function.
  ShellProgram program;
  program.unknown_command_text = command_not_found_text;
  // Near misses are included: a capital letter, a trailing space and an empty name after the
  // prefix. A name must match whole and by case.
  for (const char* name : {"plugin:shell|execute", "plugin:fs|read_file", "plugin:window|Close",
                           "plugin:opener|open ", "plugin:"}) {
    auto decision = decide_shell_call(name);
    EXPECT_EQ(decision.kind, ShellCallDecision::Kind::kUnknown) << name;
    std::string answer;
    // The event and operation callbacks do nothing, so a name wrongly routed to an operation would
    // leave the answer empty.
    route_page_call({name, "{}", [&answer](bool, std::string json) { answer = json; },
                     [](const std::string&, std::string) {}, PageCallKey{"doc", 1}},
                    program, [](ShellOperation, const nlohmann::json&, ReplyFn) {});
    // The answer is JSON, so the text arrives as a quoted string.
    EXPECT_EQ(answer, "\"Command " + std::string(name) + " not found\"");
  }
}

TEST(OpenerRule, AcceptsWebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // The scheme must be in lower case and start the text. The characters ^ and ` sit beside _
  // between Z and a in ASCII, so a range written A-z would wrongly accept them. The newline case
  // shows that a line break does not count as the second character.
  for (auto [url, accepted] : {
           Case{"https://example.com/s/ab12", true},
           Case{"http://127.0.0.1:8787/s/x", true},
           Case{"https://例子.测试/路径", true},
           Case{"mailto:someone@example.com", true},
           Case{"tel:+4912345", false},  // "+" is no word character
           Case{"tel:004912345", true},
           Case{"https://a", false},  // a word character, then at least one more character
           Case{"https://ab", true},
           Case{"https://_a", true},  // connector punctuation is a word character
           Case{"https://-a", false},
           Case{"https://^a", false},
           Case{"https://`a", false},
           Case{"https://\u00e9t\u00e9", true},
           Case{"https://\U00020BB7b", true},  // an ideograph outside the Basic Multilingual Plane
           Case{"https://\u0301ab", true},     // a combining mark
           Case{"https://", false},
           Case{"https:///etc/passwd", false},
           Case{"https://a\n", false},
           Case{"file:///etc/passwd", false},
           Case{"ftp://example.com/file", false},
           Case{"javascript:alert(1)", false},
           Case{"HTTPS://example.com", false},
           Case{" https://example.com", false},
           Case{"", false},
       }) {
    EXPECT_EQ(opener_accepts(url), accepted) << url;
  }
  // The system would be handed "https://example.com" only.
  constexpr char kWithNul[] = "https://example.com\0.evil.example";
  // sizeof counts the closing NUL, so one is taken off while the embedded NUL stays. Passed as a
  // plain C string, the address would end at ".com" and be accepted.
  EXPECT_FALSE(opener_accepts(std::string_view(kWithNul, sizeof kWithNul - 1)));
}
