// The bridge's argument decoding and dispatch, with the network aimed at a closed loopback port
// and no companion program: a call's outcome is always JSON of the right form, unknown names and
// refused arguments give their exact texts, and nothing reaches the state but what a call may do.
//
// Input: one flag byte (bit 0: a login is recorded first), one byte giving the length of the
// command name, the name, then the arguments as JSON text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "text/json_text.hpp"
#include "text/utf8.hpp"

using nlohmann::json;

namespace {

std::filesystem::path g_scratch;
std::string g_closed_service;

// A loopback port nothing listens on: bound once by this process, then closed.
std::string closed_port_url() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  ::close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string refusal(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing(std::string_view command, std::string_view key) {
  return refusal(command, key,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}

// The first key a command takes, or empty for a command without arguments.
std::string first_key(std::string_view name) {
  const CommandEntry* command = find_command(name);
  if (!command || command->arguments.empty()) return {};
  return std::string(command->arguments.front().key);
}

// What the arguments of `args` say before any command runs, by the command's rules: the refusal
// text (or its start), or empty.
std::string argument_refusal(std::string_view name, const json& args) {
  for (const ArgumentRule& rule : find_command(name)->arguments) {
    std::string key(rule.key);
    if (!args.is_object() || !args.contains(key)) return missing(name, key);
    const json& value = args[key];
    switch (rule.kind) {
      case ArgumentKind::kText:
        if (!value.is_string()) return refusal(name, key, "invalid type: ");  // a prefix
        break;
      case ArgumentKind::kTextList:
        if (!value.is_array()) return refusal(name, key, "invalid type: ");
        for (const json& item : value)
          if (!item.is_string()) return refusal(name, key, "invalid type: ");
        break;
      case ArgumentKind::kPort:
      case ArgumentKind::kOpenPort:
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
          return refusal(name, key,
                         value.is_number_integer() ? "invalid value: " : "invalid type: ");
        if (rule.kind == ArgumentKind::kOpenPort && value.get<std::uint64_t>() == 0)
          return refusal(name, key, "invalid value: integer `0`");
        break;
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_scratch =
      std::filesystem::temp_directory_path() / ("zorv-fuzz-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_scratch);
  std::filesystem::current_path(g_scratch);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
  });
  // The configuration file a recorded login's start writes, and a file that can be shared.
  ::setenv("ZORV_CONFIG", (g_scratch / "config.json").c_str(), 1);
  FILE* file = std::fopen("shared.txt", "w");
  std::fputs("contents", file);
  std::fclose(file);
  g_closed_service = closed_port_url();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || data[1] > size - 2) return -1;
  bool logged_in = data[0] & 1;
  std::string name(reinterpret_cast<const char*>(data) + 2, data[1]);
  std::string args_json(reinterpret_cast<const char*>(data) + 2 + data[1], size - 2 - data[1]);
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  // JSON that the value reader cannot convert (1e400, an unpaired surrogate escape) spoils only
  // the keys that hold it, so exact refusals are checked only where the reader takes it all.
  bool grammar_ok = is_json_text(args_json);
  bool fully_readable = grammar_ok && !args.is_discarded();
  if (!grammar_ok) args = json::object();
  // Only the scratch folder's own files are ever opened.
  if (name == "create_file_share" && grammar_ok && !fully_readable) return 0;
  if (name == "create_file_share" && args.is_object() && args.contains("path") &&
      args["path"].is_string() && args["path"].get<std::string>() != "shared.txt")
    args["path"] = "missing.txt", args_json = args.dump();

  AppState state;
  if (logged_in) {
    auto auth = state.auth.lock();
    (*auth)->token = "token";
    (*auth)->email = "a@b.c";
  }
  // The folder holds no companion program: a start fails to spawn it.
  AppEnv env{g_closed_service, g_scratch, std::chrono::milliseconds(200)};
  CallOutcome outcome = run_command(name, args_json, state, env);

  json answer = json::parse(outcome.json, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded(), "the outcome is JSON");
  FUZZ_CHECK(outcome.ok || answer.is_string(), "an error is a JSON string");
  std::string error = answer.is_string() ? answer.get<std::string>() : "";
  FUZZ_CHECK(reference_is_utf8(outcome.json), "the outcome is UTF-8");

  if (!is_command_name(name)) {
    FUZZ_CHECK(!outcome.ok && error == to_utf8_lossy("Command " + name + " not found"),
               "an unknown name is refused by name");
    return 0;
  }
  if (!grammar_ok && !first_key(name).empty()) {
    FUZZ_CHECK(!outcome.ok &&
                   error == refusal(name, first_key(name), "the arguments are not a JSON object"),
               "text that is no JSON is refused for the first key");
    return 0;
  }
  if (!grammar_ok || fully_readable) {
    if (std::string expected = argument_refusal(name, args); !expected.empty()) {
      FUZZ_CHECK(!outcome.ok && error.starts_with(expected), "the argument's refusal");
      return 0;
    }
  } else if (!outcome.ok && error.starts_with("invalid args ")) {
    return 0;  // a value of one of the command's keys that no reader converts
  }
  if (name == "auth_status") {
    FUZZ_CHECK(outcome.ok && answer == (logged_in ? json("a@b.c") : json(nullptr)), "the email");
  } else if (name == "tunnel_status" || name == "stop_tunnel") {
    FUZZ_CHECK(outcome.ok && answer.is_null(), "no tunnel");
  } else if (name == "list_shares") {
    FUZZ_CHECK(!outcome.ok && (logged_in ? !error.empty() : error == "not logged in"),
               "no list without a service");
  } else if (name == "create_file_share") {
    bool readable = args["path"] == "shared.txt";
    FUZZ_CHECK(!outcome.ok, "no share without a service");
    if (!readable)
      FUZZ_CHECK(error.starts_with("cannot read file: "), "an unreadable file comes first");
    else if (!logged_in)
      FUZZ_CHECK(error == "请先登录后再分享文件", "the login comes next");
  } else if (name == "start_tunnel") {
    FUZZ_CHECK(!outcome.ok, "no tunnel without a companion");
    if (!logged_in) FUZZ_CHECK(error == "请先登录后再启动隧道", "the login comes first");
  } else if (name == "login") {
    FUZZ_CHECK(!outcome.ok && !error.empty(), "no login without a service");
  } else if (name == "qr_code") {
    if (outcome.ok)
      FUZZ_CHECK(answer.is_string() && answer.get<std::string>().starts_with("<svg ") &&
                     answer.get<std::string>().ends_with("</svg>"),
                 "the code as an SVG document");
    else
      FUZZ_CHECK(error == "nothing to encode" || error == "text too long for a QR code",
                 "no code only for an empty text or one too long");
  }
  // Only a successful login changes what is recorded.
  auto auth = state.auth.lock();
  FUZZ_CHECK(
      auth && (*auth)->token == (logged_in ? std::optional<std::string>("token") : std::nullopt),
      "the recorded login is unchanged");
  auto tunnel = state.tunnel.lock();
  FUZZ_CHECK(tunnel && !**tunnel, "no tunnel is recorded");
  return 0;
}
