// The shell core behind a fake backend that records what the core asks of it: the page's
// messages decoded and answered, events tagged, the shell's operations, the launch and drop
// queues, and the batching of arrivals.
#include "shell/shell_core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "shell/shell_calls.hpp"

namespace {

// What a backend would have done, and what the test hands back to the core.
struct FakeBackend {
  std::vector<std::string> posted;  // messages posted to the page
  std::vector<std::string> asked;   // the backend's operations, by name
  // The length of the last pause the core asked for. No clock runs, so a test can read it at once.
  unsigned timer_ms = 0;
  // The callback of the latest timer request. A restart overwrites it, and it runs only when a
  // test calls it.
  std::function<void()> timer;
  // A path stands for a chosen file, nullopt for a dialog closed without a choice, and an error
  // for a dialog that failed.
  std::expected<std::optional<std::string>, std::string> chosen_file = std::nullopt;
  ClipboardContent clipboard;
  // Empty when the address was opened; a text becomes the error of the page's call.
  std::optional<std::string> opener_error;
};

struct CoreTest : ::testing::Test {
  FakeBackend fake;
  std::vector<std::string> commands;  // "name args" of each command call

  // The core is started and reached through free functions, so each test starts it again with
  // callbacks bound to its own fixture.
  void SetUp() override {
    ShellConfig config;
    config.product_name = "Zorv";
    ShellProgram program;
    // Returning false leaves the call to the core, which answers it with unknown_command_text. For
    // echo the event goes out before the reply, both from inside the handler.
    program.handler = [this](const std::string& name, const std::string& args, ReplyFn reply,
                             EmitFn emit, CancelledFn) {
      if (name != "echo") return false;
      commands.push_back(name + " " + args);
      // The keys are deliberately out of alphabetical order: a payload parsed and written again by
      // nlohmann::json would come out as a, b and fail the comparison.
      emit("progress", R"({"b":1,"a":2})");
      reply(true, args);
      return true;
    };
    program.keep_pasted_picture =
        [](std::string_view png) -> std::expected<std::string, std::string> {
      // One picture is refused to reach the error answer. For others the name carries the byte
      // count, so the four bytes of "png!" give /kept/4.png.
      if (png == "bad") return std::unexpected("cannot keep it");
      return "/kept/" + std::to_string(png.size()) + ".png";
    };
    program.unknown_command_text = [](std::string_view name) {
      return "Command " + std::string(name) + " not found";
    };
    Backend backend;
    // Runs the task at once on the calling thread, so its effects on the fake are there when this
    // returns.
    backend.run_on_ui_thread = [](std::function<void()> task) { task(); };
    backend.post_to_page = [this](const std::string& message) { fake.posted.push_back(message); };
    backend.restart_timer = [this](unsigned ms, std::function<void()> fire) {
      fake.asked.push_back("timer");
      fake.timer_ms = ms;
      fake.timer = std::move(fire);
    };
    backend.present = [this] { fake.asked.push_back("present"); };
    backend.close = [this] { fake.asked.push_back("close"); };
    backend.minimize = [this] { fake.asked.push_back("minimize"); };
    // The record is the kind of dialog and its title, so a request without a title leaves a
    // trailing space, as in "save ".
    backend.file_dialog = [this](const FileDialogRequest& request, auto chosen) {
      fake.asked.push_back(std::string(request.save ? "save " : "open ") + request.title);
      chosen(fake.chosen_file);
    };
    // The kind is recorded as its number: the tests below expect 1 for a warning and 2 for an
    // error.
    backend.message_dialog = [this](const MessageDialogRequest& request, auto closed) {
      fake.asked.push_back("message " + request.title + " " + request.message + " " +
                           std::to_string(static_cast<int>(request.kind)));
      closed();
    };
    backend.open_url = [this](const std::string& url, auto done) {
      fake.asked.push_back("open " + url);
      done(fake.opener_error);
    };
    // Not recorded in `asked`; only the answer matters to the clipboard test.
    backend.read_clipboard = [this](auto done) { done(fake.clipboard); };
    start_shell_core(config, std::move(program), std::move(backend));
  }

  // The page's call of `command` with `args`, as the bridge script writes it; its answer.
  std::string call(const std::string& command, const std::string& args = "{}", int number = 1) {
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    // The arguments travel as a string that holds JSON, not as a nested object, so the core
    // receives their exact text.
    std::string message =
        nlohmann::json{{"command", command}, {"args", args}, {"call", number}, {"doc", "d1"}}
            .dump();
    // The callback refers to the local promise, so the get() below must wait for it. Without an
    // answer it would wait forever, and a second set_value would throw.
    EXPECT_EQ(receive_page_message(
                  message,
                  [&answered](std::string envelope) { answered.set_value(std::move(envelope)); }),
              PageMessage::Kind::kCall);
    return answer.get();
  }
};

TEST(PageMessageDecoding, ReadsCallsCancelsAndDropsAndNothingElse) {
  struct Case {
    const char* text;
    PageMessage::Kind kind;
    const char* command;
    const char* args;
    // The call's identifier as spelled in the message: 1.5e0 stays "1.5e0" and a string keeps its
    // quotes. Without a call member it is "0".
    const char* call_json;
    // The identifier as a number, 0 when it is not one: "n" gives 0 here while call_json keeps its
    // text.
    double number;
    std::optional<std::string> document;
  };
  using K = PageMessage::Kind;
  // Members of the wrong type do not void a call: null arguments become "{}" and the document 2
  // counts as none. A cancel takes its number from the cancel member, here 4, and leaves call_json
  // at "0".
  for (const auto& c : {
           Case{R"({"command":"login","args":"{\"email\":\"a@b\"}","call":3,"doc":"d"})", K::kCall,
                "login", R"({"email":"a@b"})", "3", 3, "d"},
           Case{R"({"command":"x\u0000y","call":1.5e0})", K::kCall, std::string("x\0y", 3).c_str(),
                "{}", "1.5e0", 1.5, std::nullopt},
           Case{R"({"command":7,"args":null,"call":"n","doc":2})", K::kCall, "", "{}", R"("n")", 0,
                std::nullopt},
           Case{R"({"cancel":4,"doc":"d"})", K::kCancel, "", "{}", "0", 4, "d"},
           Case{R"({"drop":true})", K::kDrop, "", "{}", "0", 0, std::nullopt},
           Case{"[1,2]", K::kNone, "", "{}", "0", 0, std::nullopt},
           Case{"not json", K::kNone, "", "{}", "0", 0, std::nullopt},
       }) {
    PageMessage message = decode_page_message(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    EXPECT_EQ(message.args_json, c.args) << c.text;
    EXPECT_EQ(message.call_json, c.call_json) << c.text;
    EXPECT_EQ(message.number, c.number) << c.text;
    EXPECT_EQ(message.document, c.document) << c.text;
  }
  // The length 3 is given because a C string would end at the embedded NUL and compare only "x".
  EXPECT_EQ(decode_page_message(R"({"command":"x\u0000y"})").command, std::string("x\0y", 3));
  EXPECT_EQ(decode_page_message(R"({"comm\u0061nd":"login","c\u0061ll":2})").command, "login");
  EXPECT_EQ(decode_page_message(R"({"comm\u0061nd":"login","c\u0061ll":2})").number, 2);
}

TEST_F(CoreTest, AnswersEachCallOnceInTheEnvelopeNamingItsCallAndDocument) {
  // z stays before a in the answer, which shows that the value is passed on as text and not sorted
  // by a parse.
  EXPECT_EQ(call("echo", R"({"z":1,"a":[true]})", 7),
            R"({"call":7,"doc":"d1","ok":true,"value":{"z":1,"a":[true]}})");
  EXPECT_EQ(commands, std::vector<std::string>{R"(echo {"z":1,"a":[true]})"});
  // The command's event, tagged with its call, its payload as written.
  EXPECT_EQ(fake.posted,
            std::vector<std::string>{
                R"({"event":"progress","call":7,"doc":"d1","payload":{"b":1,"a":2}})"});
  EXPECT_EQ(call("nope"), R"({"call":1,"doc":"d1","ok":false,"error":"Command nope not found"})");
  // A plugin name the shell does not know gets the same text from the program as any unknown
  // command.
  EXPECT_EQ(call("plugin:fs|read_file"),
            R"({"call":1,"doc":"d1","ok":false,"error":"Command plugin:fs|read_file not found"})");
  // This name is known to the shell but not granted, so the answer is the shell's refusal and not
  // the program's text.
  EXPECT_EQ(call("plugin:window|maximize"),
            R"({"call":1,"doc":"d1","ok":false,"error":"plugin:window|maximize not allowed: )"
            R"(the window's permissions do not grant it"})");
}

TEST_F(CoreTest, AnswersNoMessageThatIsNoCall) {
  int answers = 0;
  // No call is open when the cancel arrives, so this also covers a cancel that finds nothing to
  // cancel.
  for (const char* text : {R"({"cancel":1,"doc":"d1"})", R"({"drop":true})", "[]"})
    receive_page_message(text, [&answers](std::string) { ++answers; });
  EXPECT_EQ(answers, 0);
}

TEST_F(CoreTest, ProgramEventsNameNoCall) {
  // Sent outside any call, so call is null and there is no doc member, unlike the progress event
  // of a command.
  emit_program_event("tunnel-exited", R"({"code":1})");
  EXPECT_EQ(fake.posted, std::vector<std::string>{
                             R"({"event":"tunnel-exited","call":null,"payload":{"code":1}})"});
}

TEST_F(CoreTest, RunsTheWindowDialogAndOpenerOperations) {
  EXPECT_EQ(call("plugin:window|minimize"), R"({"call":1,"doc":"d1","ok":true,"value":null})");
  EXPECT_EQ(call("plugin:window|close"), R"({"call":1,"doc":"d1","ok":true,"value":null})");
  // No title is given, so the configured product name takes its place: the record below reads
  // "message Zorv hi 1".
  EXPECT_EQ(call("plugin:dialog|message", R"({"message":"hi","kind":"warning"})"),
            R"({"call":1,"doc":"d1","ok":true,"value":true})");
  EXPECT_EQ(call("plugin:dialog|message", R"({"message":"m","title":"T","kind":"error"})"),
            R"({"call":1,"doc":"d1","ok":true,"value":true})");
  EXPECT_EQ(call("plugin:opener|open", R"({"url":"https://zorv.app/x"})"),
            R"({"call":1,"doc":"d1","ok":true,"value":null})");
  // Set only after the first address was opened, because the fake hands it to every later request.
  fake.opener_error = "no handler";
  EXPECT_EQ(call("plugin:opener|open", R"({"url":"mailto:a@b"})"),
            R"({"call":1,"doc":"d1","ok":false,"error":"no handler"})");
  // Refused by the address rule before the backend is asked: the error is not "no handler", and
  // the record below ends with the mailto address.
  EXPECT_EQ(
      call("plugin:opener|open", R"({"url":"file:///etc/passwd"})"),
      R"({"call":1,"doc":"d1","ok":false,"error":"Not allowed to open url file:///etc/passwd"})");
  EXPECT_EQ(fake.asked,
            (std::vector<std::string>{"minimize", "close", "message Zorv hi 1", "message T m 2",
                                      "open https://zorv.app/x", "open mailto:a@b"}));
}

TEST_F(CoreTest, AnswersAChosenFileByThePathRule) {
  // Starting from the current root keeps the paths absolute on each platform, with a drive letter
  // where there is one.
  std::filesystem::path root = std::filesystem::current_path().root_path();
  // The test creates none of these folders, so "sub/.." must collapse without them:
  // /folder/sub/../a.txt is answered as /folder/a.txt.
  std::string file = (root / "folder" / "sub" / ".." / "a.txt").string();
  std::string expected = (root / "folder" / "a.txt").string();
  fake.chosen_file = file;
  EXPECT_EQ(call("plugin:dialog|open", R"({"title":"Pick"})"),
            R"({"call":1,"doc":"d1","ok":true,"value":)" + json_string(expected) + "}");
  // Closing the dialog without a choice is a success with null, not an error.
  fake.chosen_file = std::nullopt;
  EXPECT_EQ(call("plugin:dialog|save"), R"({"call":1,"doc":"d1","ok":true,"value":null})");
  fake.chosen_file = std::unexpected("the file dialog failed (error 0x0002)");
  // The delimiter x is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  EXPECT_EQ(
      call("plugin:dialog|open"),
      R"x({"call":1,"doc":"d1","ok":false,"error":"the file dialog failed (error 0x0002)"})x");
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"open Pick", "save ", "open "}));
}

TEST_F(CoreTest, AnswersTheClipboardAsFilesAPictureOrNothing) {
  std::string root = std::filesystem::current_path().root_path().string();
  std::string a = root + "a.txt";
  struct Case {
    // Filled in order by the cases below: an error text, the files, then the picture's bytes.
    ClipboardContent content;
    std::string answer;
  };
  // An entry marked true is passed on as it stands, here an address on another host. An empty
  // picture counts as no content: it must not reach keep_pasted_picture, which would name it
  // /kept/0.png.
  for (const auto& c : {
           Case{{}, R"("ok":true,"value":{"kind":"none"})"},
           Case{{"another program holds it", {}, {}},
                R"("ok":false,"error":"another program holds it")"},
           Case{{{}, {{a}, {"file://otherhost/x", true}}, {}},
                R"("ok":true,"value":{"kind":"files","paths":[)" + json_string(a) +
                    R"(,"file://otherhost/x"]})"},
           Case{{{}, {}, std::string("png!")},
                R"("ok":true,"value":{"kind":"image","path":"/kept/4.png"})"},
           Case{{{}, {}, std::string("bad")}, R"("ok":false,"error":"cannot keep it")"},
           Case{{{}, {}, std::string()}, R"("ok":true,"value":{"kind":"none"})"},
       }) {
    fake.clipboard = c.content;
    EXPECT_EQ(call("plugin:clipboard|shareable"), R"({"call":1,"doc":"d1",)" + c.answer + "}");
  }
}

TEST_F(CoreTest, HandsTheFilesOfADropOutOnce) {
  std::string root = std::filesystem::current_path().root_path().string();
  // The empty path is left out of the answer, so only x comes back.
  paths_dropped({{root + "x"}, {""}});
  std::string paths = "[" + json_string(root + "x") + "]";
  EXPECT_EQ(call("plugin:drop|paths"), R"({"call":1,"doc":"d1","ok":true,"value":)" + paths + "}");
  EXPECT_EQ(call("plugin:drop|paths"), R"({"call":1,"doc":"d1","ok":true,"value":[]})");
  paths_dropped({{root + "y"}});
  paths_dropped({});  // a new drag forgets the last drop's files
  EXPECT_EQ(call("plugin:drop|paths"), R"({"call":1,"doc":"d1","ok":true,"value":[]})");
}

TEST_F(CoreTest, GathersArrivalsUntilAPauseThenTellsThePageOnce) {
  std::string root = std::filesystem::current_path().root_path().string();
  paths_arrive({{root + "one"}});
  EXPECT_EQ(fake.timer_ms, kArrivalPauseMs);
  paths_arrive({{root + "two"}, {root + "three"}});
  hold_arrivals_open();  // a later start on its way restarts the pause
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"timer", "timer", "timer"}));
  // Asking early must not use up the queue either: the same paths are still handed out after the
  // pause.
  EXPECT_EQ(call("plugin:launch|paths"), R"({"call":1,"doc":"d1","ok":true,"value":[]})")
      << "nothing is handed out while more may come";
  EXPECT_TRUE(fake.posted.empty());

  // The callback is moved out before it runs, so it would not be overwritten while running if it
  // started the timer again.
  std::exchange(fake.timer, {})();
  EXPECT_EQ(fake.posted,
            std::vector<std::string>{R"({"event":"paths-arrived","call":null,"payload":null})"});
  EXPECT_EQ(fake.asked.back(), "present");
  nlohmann::json taken = nlohmann::json::parse(call("plugin:launch|paths"))["value"];
  // Both arrivals come back as one list, in the order they came.
  EXPECT_EQ(taken, nlohmann::json({root + "one", root + "two", root + "three"}));
  EXPECT_EQ(call("plugin:launch|paths"), R"({"call":1,"doc":"d1","ok":true,"value":[]})");

  // A later start without paths only brings the window to the front; with no arrival waiting a
  // later start on its way holds nothing open.
  fake.asked.clear();
  paths_arrive({});
  hold_arrivals_open();
  EXPECT_EQ(fake.asked, std::vector<std::string>{"present"});
}

}  // namespace
