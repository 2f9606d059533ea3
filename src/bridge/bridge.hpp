#pragma once
// The command bridge: the page's commands in one table (name, argument rules, handler); matches a
// page call's name against it, takes the arguments out of its JSON object, runs the command and
// writes the outcome as JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/commands.hpp"

// The outcome of one call. `json` is the result as JSON text when `ok`, otherwise the error
// text written as a JSON string.
struct CallOutcome {
  bool ok = false;
  std::string json;
};

// A failed call with `text` as its error (ill-formed UTF-8 in it is replaced, never thrown on).
CallOutcome error_outcome(const std::string& text);

// Whether the page has cancelled the call; may be asked any number of times.
using CallCancelled = std::function<bool()>;

// Sends a named event with a JSON payload to the page that made the call; may be empty.
using EventSink = std::function<void(std::string_view name, std::string payload_json)>;

// How one argument is read from the call's JSON object.
enum class ArgumentKind {
  kText,      // a JSON string
  kTextList,  // a JSON array of strings
  kPort,      // an integer from 0 to 65535, written without sign, decimal point or exponent
  kOpenPort,  // the same, but 0 is refused: a port something could listen on
};

struct ArgumentRule {
  std::string_view key;
  ArgumentKind kind;
};

// The most arguments any command takes.
inline constexpr std::size_t kMostArguments = 2;

// A read argument: std::string for kText, the list for kTextList, the number for the ports.
using ArgumentValue = std::variant<std::string, std::vector<std::string>, std::uint16_t>;

// What a command's handler is given: its arguments, read by its rules in their order, and what
// the running program supplies.
struct CommandCall {
  std::array<ArgumentValue, kMostArguments> arguments;
  AppState& state;
  const AppEnv& env;
  const EventSink& events;
  const CallCancelled& cancelled;
};

// One of the page's commands: its name (matched exactly, byte for byte), the arguments it reads
// (in this order; the first one refused fails the call and nothing runs; keys not named here are
// ignored whatever they hold) and the function that runs it.
struct CommandEntry {
  std::string_view name;
  std::span<const ArgumentRule> arguments;
  CallOutcome (*run)(const CommandCall& call);
};

// Every command the page can call.
std::span<const CommandEntry> command_table();

// The command of that exact name, or none.
const CommandEntry* find_command(std::string_view name);

// Exact, case-sensitive match against the command names.
bool is_command_name(std::string_view name);

// "Command {} not found" for a name the bridge does not know.
std::string command_not_found_text(std::string_view name);

// The event of an upload's progress: {"sent": bytes of the file gone out, "total": its size}.
inline constexpr const char* kUploadProgressEvent = "upload-progress";

// The program's event (of no call) when the recorded tunnel's companion ended by itself, and the
// result of tunnel_exit: {"code","url","exit":{"code":exit status or null,"signal":signal number or
// null},"output":[its last lines]}.
inline constexpr const char* kTunnelExitedEvent = "tunnel-exited";
std::string tunnel_exit_json(const TunnelInfo& info, const CompanionExit& exit);

// Runs the named command with the arguments of `args_json` (a JSON object; other JSON counts as
// an object without keys). Keys the command does not take are ignored whatever they hold; a value
// of a key it takes that cannot be read is refused for that value. Blocks while the command runs.
// `cancelled` (may be empty) tells whether the page has cancelled the call; the commands that
// can stop early (an upload) ask it.
CallOutcome run_command(std::string_view name, std::string_view args_json, AppState& state,
                        const AppEnv& env, const EventSink& events = {},
                        const CallCancelled& cancelled = {});
