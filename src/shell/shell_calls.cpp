/*
 * Routes a call from the page either to the shell's own operations or to the program's command
 * handler, and writes the JSON its replies carry. A name starting with "plugin:" is settled by the
 * permission decision and does not reach the handler; other names go to the handler with a cancel
 * flag registered under the call's key. Cancelling looks that flag up in a mutex-guarded registry,
 * and the command learns of it when it next asks.
 */
#include "shell/shell_calls.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/this_process.hpp"

using nlohmann::json;

std::string json_string(const std::string& text) {
  // Invalid UTF-8 is replaced, since dump's default handling would throw on it.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply_error(const ReplyFn& reply, const std::string& text) { reply(false, json_string(text)); }

void reply_null(const ReplyFn& reply) { reply(true, "null"); }

std::string string_arg(const json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  // Arguments that are no object, a missing key and a value that is not a string all end here as
  // an empty text.
  return {};
}

void reply_clipboard_files(const ReplyFn& reply, const std::vector<std::string>& paths) {
  if (paths.empty()) return reply_clipboard_nothing(reply);
  nlohmann::ordered_json answer{{"kind", "files"}, {"paths", paths}};
  reply(true, answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

void reply_clipboard_image(const ReplyFn& reply, const std::string& path) {
  nlohmann::ordered_json answer{{"kind", "image"}, {"path", path}};
  reply(true, answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

void reply_clipboard_nothing(const ReplyFn& reply) { reply(true, R"({"kind":"none"})"); }

namespace {

// The cancel flags of the command calls still running. A flag lives as long as the command holds
// its `cancelled` function; the registry only watches it, so finished calls fall out by themselves.
struct CancellableCalls {
  std::mutex mutex;
  std::map<PageCallKey, std::weak_ptr<std::atomic<bool>>> flags;
};

CancellableCalls& cancellable_calls() {
  static CancellableCalls calls;
  return calls;
}

CancelledFn watch_for_cancel(const PageCallKey& key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancellableCalls& calls = cancellable_calls();
  std::lock_guard lock(calls.mutex);
  // Entries of finished calls are swept here, as the next call registers, so they may linger until
  // then.
  std::erase_if(calls.flags, [](const auto& entry) { return entry.second.expired(); });
  calls.flags[key] = flag;
  // The function shares ownership of the flag, so the registry's weak pointer expires once its
  // last copy is gone.
  return [flag] { return flag->load(); };
}

// The backend's announcer, when it has one.
Announcer& announcer() {
  static Announcer announcer;
  return announcer;
}

}  // namespace

void set_announcer(Announcer announce) { announcer() = std::move(announce); }

void cancel_page_call(const PageCallKey& key) {
  CancellableCalls& calls = cancellable_calls();
  std::lock_guard lock(calls.mutex);
  auto it = calls.flags.find(key);
  if (it == calls.flags.end()) return;
  // The lock fails when the command has finished but its entry is not yet swept; the cancel then
  // does nothing.
  if (auto flag = it->second.lock()) flag->store(true);
}

void route_page_call(PageCall call, const ShellProgram& program,
                     const ShellOperationRunner& run_operation) {
  if (call.name.starts_with("plugin:")) {
    ShellCallDecision decision = decide_shell_call(call.name);
    if (decision.kind == ShellCallDecision::Kind::kGranted &&
        decision.operation == ShellOperation::kAnnounce) {
      // Malformed JSON parses to a discarded value instead of throwing, so the text comes out
      // empty: nothing is announced, yet the call still succeeds with null.
      std::string text = string_arg(json::parse(call.args_json, nullptr, false), "text");
      if (announcer() && !text.empty()) announcer()(text);
      reply_null(call.reply);
    } else if (decision.kind == ShellCallDecision::Kind::kGranted)
      run_operation(decision.operation, json::parse(call.args_json, nullptr, false),
                    std::move(call.reply));
    else if (decision.kind == ShellCallDecision::Kind::kRefused)
      reply_error(call.reply, decision.refusal);
    else
      reply_error(call.reply, program.unknown_command_text(call.name));
  } else if (!program.handler(call.name, call.args_json, call.reply, std::move(call.emit),
                              watch_for_cancel(call.key))) {
    // The handler was given a copy of the reply, so this one is still usable after it returns
    // false.
    reply_error(call.reply, program.unknown_command_text(call.name));
  }
}

void stop_with_failure(const std::string& description) {
  std::fprintf(stderr, "error while running Zorv desktop app: %s\n", description.c_str());
  end_process(kFailureStatus);
}
