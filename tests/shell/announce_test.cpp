// The page's announcements: answered by the shared rules, handed to the backend's announcer when
// it has one, never to the backend's own operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell_calls.hpp"

namespace {

// Answers are kept in a list, not a single value, so that a second reply to the same call would
// show.
struct Routed {
  std::vector<std::string> said;
  std::vector<std::string> answers;
  int operations = 0;
};

Routed announce(const std::string& args_json, bool with_announcer) {
  Routed routed;
  // The announcer is state shared by the whole process, so both branches set it and no earlier one
  // carries over.
  if (with_announcer)
    set_announcer([&routed](const std::string& text) { routed.said.push_back(text); });
  else
    set_announcer({});
  ShellProgram no_commands;
  // Takes no command and never replies, so an answer in the result cannot have come from here.
  no_commands.handler = [](const std::string&, const std::string&, ReplyFn, EmitFn, CancelledFn) {
    return false;
  };
  route_page_call({"plugin:screen_reader|announce", args_json,
                   [&routed](bool ok, std::string json) {
                     routed.answers.push_back((ok ? "ok " : "error ") + json);
                   },
                   [](const std::string&, std::string) {}, PageCallKey{"doc", 1}},
                  no_commands, [&routed](ShellOperation, const nlohmann::json&, ReplyFn) {
                    ++routed.operations;
                  });
  // The announcer holds a reference to the local result and must be gone before this function
  // returns.
  set_announcer({});
  return routed;
}

TEST(Announce, SaysTheTextOnceAndAnswersNullWithOrWithoutAnAnnouncer) {
  struct Case {
    const char* args;
    bool with_announcer;
    std::vector<std::string> said;
  };
  // Empty text, a number in place of text and malformed JSON are not spoken, yet still get the
  // success answer "ok null".
  for (const auto& c : {
           Case{R"({"text":"隧道已启动 运行中"})", true, {"隧道已启动 运行中"}},
           Case{R"({"text":"已复制链接"})", false, {}},  // the live regions speak there
           Case{R"({"text":""})", true, {}},
           Case{R"({"text":42})", true, {}},
           Case{"not json", true, {}},
       }) {
    Routed routed = announce(c.args, c.with_announcer);
    EXPECT_EQ(routed.said, c.said) << c.args;
    EXPECT_EQ(routed.answers, std::vector<std::string>{"ok null"}) << c.args;
    EXPECT_EQ(routed.operations, 0) << "a backend never sees it: " << c.args;
  }
}

}  // namespace
