// A page's cancel reaches exactly the command call it names, while that call runs.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell_calls.hpp"

namespace {

// Routes a command call and keeps what the command would hold while it runs: its cancel check.
CancelledFn start_command_call(const PageCallKey& key) {
  CancelledFn held;
  ShellProgram program;
  program.handler = [&held](const std::string&, const std::string&, ReplyFn, EmitFn,
                            CancelledFn cancelled) {
    held = std::move(cancelled);
    return true;
  };
  route_page_call({"create_file_share", "{}", [](bool, std::string) {},
                   [](const std::string&, std::string) {}, key},
                  program, [](ShellOperation, const nlohmann::json&, ReplyFn) {});
  return held;
}

TEST(PageCallCancel, ReachesOnlyTheRunningCallOfThatDocumentAndNumber) {
  CancelledFn upload = start_command_call({"doc-a", 7});
  CancelledFn same_number_other_document = start_command_call({"doc-b", 7});
  CancelledFn other_number = start_command_call({"doc-a", 8});
  ASSERT_TRUE(upload && same_number_other_document && other_number);
  EXPECT_FALSE(upload());

  cancel_page_call({"doc-a", 9});  // a call never made
  cancel_page_call({"doc-c", 7});  // another document's number
  EXPECT_FALSE(upload());

  cancel_page_call({"doc-a", 7});
  EXPECT_TRUE(upload());
  EXPECT_TRUE(upload()) << "a cancel stays";
  EXPECT_FALSE(same_number_other_document());
  EXPECT_FALSE(other_number());
}

TEST(PageCallCancel, OfAFinishedCallChangesNothingAndAReloadedPageStartsAfresh) {
  start_command_call({"doc-old", 1});  // its command let go of the check: the call is over
  cancel_page_call({"doc-old", 1});
  // A reloaded page numbers from 1 again, under a new identity.
  CancelledFn next = start_command_call({"doc-new", 1});
  EXPECT_FALSE(next());
}

}  // namespace
