#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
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
  AppEnv env{"http://127.0.0.1:9", std::filesystem::temp_directory_path(),
             std::chrono::milliseconds(500)};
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

TEST(BridgeNames, OnlyTheProgramsCommandsAreKnown) {
  for (const char* name :
       {"auth_status", "login", "list_shares", "create_file_share", "create_bundle_share",
        "describe_paths", "check_paths", "discard_pasted_image", "start_tunnel", "stop_tunnel",
        "tunnel_status", "tunnel_exit", "local_port_listening", "qr_code"})
    EXPECT_TRUE(is_command_name(name)) << name;
  using namespace std::string_view_literals;
  for (auto name : {"Login"sv, "login "sv, "plugin:window|close"sv, "auth_status\0"sv, "run"sv})
    EXPECT_FALSE(is_command_name(name)) << name;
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
