#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct BridgeCase {
  std::string name;
  std::string args_json;
  bool ok;
  std::string answer;  // the JSON result, or the error text (unquoted)
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name << " " << c.args_json; }

std::string refusal(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// The service at a closed port, no companion program.
AppEnv offline_env() {
  return {"http://127.0.0.1:9", std::filesystem::temp_directory_path(),
          std::chrono::milliseconds(500)};
}

std::string port_refusal(const std::string& reason) {
  return refusal("port", "start_tunnel", reason);
}

const std::vector<BridgeCase> kCases = {
    // Names are matched exactly, byte for byte.
    {"Login", R"({"email":"a","password":"b"})", false, "Command Login not found"},
    {"login ", R"({"email":"a","password":"b"})", false, "Command login  not found"},
    {"", "{}", false, "Command  not found"},
    {"list-shares", "{}", false, "Command list-shares not found"},
    // Commands without arguments ignore whatever object they are given.
    {"auth_status", R"({"unknown":1,"email":null,"x":[1,2]})", true, "null"},
    {"tunnel_status", "{}", true, "null"},
    {"stop_tunnel", R"({"port":"not even checked"})", true, "null"},
    {"tunnel_status", "[]", true, "null"},
    // Text arguments: only JSON strings; keys taken in order.
    {"login", R"({"email":"a@b.c"})", false,
     refusal("password", "login", "command login missing required key password")},
    {"login", R"({"password":"x"})", false,
     refusal("email", "login", "command login missing required key email")},
    {"login", "{}", false, refusal("email", "login", "command login missing required key email")},
    {"login", R"({"email":5,"password":"x"})", false,
     refusal("email", "login", "invalid type: integer `5`, expected a string")},
    {"login", R"({"email":null,"password":"x"})", false,
     refusal("email", "login", "invalid type: null, expected a string")},
    {"login", R"({"email":"a","password":true})", false,
     refusal("password", "login", "invalid type: boolean `true`, expected a string")},
    {"login", R"({"email":["a"],"password":"x"})", false,
     refusal("email", "login", "invalid type: sequence, expected a string")},
    {"create_file_share", "{}", false,
     refusal("path", "create_file_share", "command create_file_share missing required key path")},
    {"create_file_share", R"({"path":{}})", false,
     refusal("path", "create_file_share", "invalid type: map, expected a string")},
    // The port: an integer from 0 to 65535 written without sign, point or exponent.
    {"start_tunnel", "{}", false, port_refusal("command start_tunnel missing required key port")},
    {"start_tunnel", R"({"port":65536})", false,
     port_refusal("invalid value: integer `65536`, expected u16")},
    {"start_tunnel", R"({"port":-1})", false,
     port_refusal("invalid value: integer `-1`, expected u16")},
    {"start_tunnel", R"({"port":8080.0})", false,
     port_refusal("invalid type: floating point `8080.0`, expected u16")},
    {"start_tunnel", R"({"port":8080.5})", false,
     port_refusal("invalid type: floating point `8080.5`, expected u16")},
    {"start_tunnel", R"({"port":1e3})", false,
     port_refusal("invalid type: floating point `1000.0`, expected u16")},
    {"start_tunnel", R"({"port":"8080"})", false,
     port_refusal("invalid type: string \"8080\", expected u16")},
    {"start_tunnel", R"({"port":null})", false, port_refusal("invalid type: null, expected u16")},
    {"start_tunnel", R"({"port":18446744073709551616})", false,
     port_refusal("invalid type: floating point `1.8446744073709552e+19`, expected u16")},
    // In range: the command itself runs (and, logged out, refuses with its own text).
    {"start_tunnel", R"({"port":0})", false, "请先登录后再启动隧道"},
    {"start_tunnel", R"({"port":65535})", false, "请先登录后再启动隧道"},
    {"start_tunnel", R"({"port":8080,"extra":"ignored"})", false, "请先登录后再启动隧道"},
    // A value no JSON reader converts spoils only its own key: a key the command does not take
    // is ignored whatever it holds, and one it takes is refused for what is wrong with the value.
    {"start_tunnel", R"({"port":8080,"note":"\ud800"})", false, "请先登录后再启动隧道"},
    {"start_tunnel", R"({"note":1e400,"port":65535})", false, "请先登录后再启动隧道"},
    {"auth_status", R"({"x":"\udc00","y":-1e99999})", true, "null"},
    {"start_tunnel", R"({"port":1e400})", false,
     port_refusal("invalid type: floating point `1e400`, expected u16")},
    {"login", R"({"email":"\ud800","password":"x"})", false,
     refusal("email", "login",
             "invalid value: invalid string: surrogate U+D800..U+DBFF must be followed by "
             "U+DC00..U+DFFF; last read: '\"\\ud800\"', expected a string")},
    {"create_file_share", R"({"path":"a\udc00b"})", false,
     refusal("path", "create_file_share",
             "invalid value: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
             "last read: '\"a\\udc00', expected a string")},
    // Text that is no JSON at all holds no readable key.
    {"login", R"({"email":"a","password":)", false,
     refusal("email", "login", "the arguments are not a JSON object")},
    {"tunnel_status", "not json", true, "null"},
    // Logged out, the share commands refuse with their own texts.
    {"list_shares", "{}", false, "not logged in"},
};

}  // namespace

class BridgeTable : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeTable, AnswersEachCallExactly) {
  const BridgeCase& c = GetParam();
  AppState state;
  AppEnv env = offline_env();
  CallOutcome outcome = run_command(c.name, c.args_json, state, env);
  EXPECT_EQ(outcome.ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(outcome.json, c.answer);
  } else {
    // Errors travel as JSON strings, non-ASCII text byte for byte.
    auto decoded = nlohmann::json::parse(outcome.json);
    ASSERT_TRUE(decoded.is_string()) << outcome.json;
    EXPECT_EQ(decoded.get<std::string>(), c.answer);
    EXPECT_EQ(outcome.json, nlohmann::json(c.answer).dump()) << "non-ASCII text travels as UTF-8";
  }
  // A refused call changes no state.
  EXPECT_FALSE(auth_status(state)->has_value());
}

INSTANTIATE_TEST_SUITE_P(Calls, BridgeTable, ::testing::ValuesIn(kCases));

// The name check and the dispatch go by the same table: each of its names is known, and the
// near misses of each name are not.
TEST(BridgeNames, EachTableNameIsKnownAndItsNearMissesAreNot) {
  std::set<std::string_view> seen;
  for (const CommandEntry& command : command_table()) {
    EXPECT_TRUE(seen.insert(command.name).second) << "named twice: " << command.name;
    EXPECT_EQ(find_command(command.name), &command);
    std::string name(command.name);
    std::string capitalised = name;
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    for (const std::string& near :
         {capitalised, name + " ", " " + name, name + std::string(1, '\0'),
          name.substr(0, name.size() - 1), "plugin:" + name}) {
      EXPECT_FALSE(is_command_name(near)) << near;
      AppState state;
      AppEnv env = offline_env();
      CallOutcome outcome = run_command(near, "{}", state, env);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.json, nlohmann::json("Command " + near + " not found").dump());
    }
  }
  EXPECT_FALSE(is_command_name("plugin:window|close"));
  EXPECT_FALSE(is_command_name(""));
}

// A value the rule of `kind` accepts, for the arguments before the one a case leaves out.
nlohmann::json accepted_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kText:
      return "x";
    case ArgumentKind::kTextList:
      return nlohmann::json::array({"x"});
    case ArgumentKind::kPort:
    case ArgumentKind::kOpenPort:
      return 8080;
  }
  return nullptr;
}

// What a map given for an argument of `kind` is refused with.
std::string map_refusal(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kText:
      return "invalid type: map, expected a string";
    case ArgumentKind::kTextList:
      return "invalid type: map, expected a sequence";
    case ArgumentKind::kPort:
    case ArgumentKind::kOpenPort:
      return "invalid type: map, expected u16";
  }
  return {};
}

// Each argument of each command in the table is required and read by its rule: missing, or
// given as a map, it fails the call with its own refusal before the command runs.
TEST(BridgeArguments, EachCommandRefusesEachMissingOrMistypedArgument) {
  for (const CommandEntry& command : command_table()) {
    nlohmann::json earlier = nlohmann::json::object();
    for (const ArgumentRule& rule : command.arguments) {
      std::string name(command.name), key(rule.key);
      nlohmann::json mistyped = earlier;
      mistyped[key] = nlohmann::json::object();
      for (const auto& [args, reason] :
           {std::pair{earlier, "command " + name + " missing required key " + key},
            std::pair{mistyped, map_refusal(rule.kind)}}) {
        AppState state;
        AppEnv env = offline_env();
        CallOutcome outcome = run_command(name, args.dump(), state, env);
        EXPECT_FALSE(outcome.ok) << name << " " << args;
        EXPECT_EQ(outcome.json, nlohmann::json(refusal(key, name, reason)).dump());
        EXPECT_FALSE(auth_status(state)->has_value());
      }
      earlier[key] = accepted_value(rule.kind);
    }
  }
}

// A port something could listen on is never 0.
TEST(BridgeArguments, AnOpenPortRefusesZero) {
  AppState state;
  AppEnv env = offline_env();
  CallOutcome outcome = run_command("local_port_listening", R"({"port":0})", state, env);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json,
            nlohmann::json(refusal("port", "local_port_listening",
                                   "invalid value: integer `0`, expected a port from 1 to 65535"))
                .dump());
}

// A command that takes no arguments answers the same whatever it is given.
TEST(BridgeArguments, CommandsWithoutArgumentsIgnoreWhatTheyAreGiven) {
  for (const CommandEntry& command : command_table()) {
    if (!command.arguments.empty()) continue;
    AppState state;
    AppEnv env = offline_env();
    CallOutcome plain = run_command(command.name, "{}", state, env);
    for (const char* args : {"not json", "[1,2]", R"({"port":"x","path":{},"text":1e400})"}) {
      CallOutcome given = run_command(command.name, args, state, env);
      EXPECT_EQ(given.ok, plain.ok) << command.name << " " << args;
      EXPECT_EQ(given.json, plain.json) << command.name << " " << args;
    }
  }
}

TEST(BridgeResults, TunnelInfoIsWrittenCodeFirstThenUrl) {
  AppState state;
  {
    auto tunnel = state.tunnel.lock();
    ASSERT_TRUE(tunnel.has_value());
    **tunnel = RunningTunnel{ChildProcess(), TunnelInfo{"ab12", "https://ab12.example.com"}};
  }
  AppEnv env{"http://127.0.0.1:9", std::filesystem::temp_directory_path()};
  CallOutcome outcome = run_command("tunnel_status", "{}", state, env);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, R"({"code":"ab12","url":"https://ab12.example.com"})");
  // Release the recorded slot without touching a process.
  (void)state.tunnel.lock().value()->reset();
}
