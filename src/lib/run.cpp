#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/bridge.hpp"
#include "commands/commands.hpp"
#include "platform/this_process.hpp"
#include "service/base_url.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "version.hpp"

namespace {

ShellConfig program_shell_config() {
  ShellConfig config;
  config.app_id = "app.zorv.desktop";
  config.product_name = "Zorv";
  config.version = ZORV_VERSION;
  config.scheme = "zorv";
  config.window.label = "main";
  config.window.title = "Zorv";
  config.window.page = "index.html";
  config.window.width = 520;
  config.window.height = 680;
  config.window.min_width = 480;
  config.window.min_height = 600;
  config.window.resizable = true;
  return config;
}

void reply_internal_error(const ReplyFn& reply, const std::string& description) {
  CallOutcome outcome = error_outcome("internal error: " + description);
  reply(outcome.ok, std::move(outcome.json));
}

// Starts each page call of a program command on a thread of its own, so calls overlap and the
// UI thread never waits; the reply travels back to the UI thread through the shell.
CommandHandler command_handler(AppState& state, const AppEnv& env) {
  return [&state, &env](const std::string& name, const std::string& args_json, ReplyFn reply,
                        EmitFn emit, CancelledFn cancelled) {
    if (!is_command_name(name)) return false;
    try {
      std::thread([&state, &env, name, args_json, reply, emit, cancelled] {
        EventSink events = [&emit](std::string_view event, std::string payload) {
          emit(std::string(event), std::move(payload));
        };
        // A fault inside a command fails that call only; catching it here also unwinds any lock
        // guard the command held, which marks that lock.
        try {
          CallOutcome outcome = run_command(name, args_json, state, env, events, cancelled);
          reply(outcome.ok, std::move(outcome.json));
        } catch (const std::exception& fault) {
          reply_internal_error(reply, fault.what());
        } catch (...) {
          reply_internal_error(reply, "unknown fault");
        }
      }).detach();
    } catch (const std::system_error& error) {
      reply_internal_error(reply, std::string("cannot start the command: ") + error.what());
    }
    return true;
  };
}

std::expected<void, std::string> show_main_window(ShellWindows& windows) {
  ShellWindow* main = find_window(windows, "main");
  if (!main) return std::unexpected("main window must exist");
  if (auto shown = show_window(*main); !shown)
    return std::unexpected("failed to show window: " + shown.error());
  // Only now is this the process that runs the window (a later start has handed its paths over
  // and ended before this): the pictures that programs gone before it left behind go.
  try {
    std::thread(remove_stale_pasted_images).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace

std::string version_text() {
  ShellConfig config = program_shell_config();
  return config.product_name + " " + config.version;
}

void run(const std::vector<std::string>& paths) {
  // Both live until the process ends: commands still running at exit may use them.
  auto* state = new AppState();
  auto* env = new AppEnv{SERVICE_BASE_URL, executable_dir(), std::chrono::seconds(15), {}};
  env->tunnel_exited = [](const TunnelInfo& info, const CompanionExit& exit) {
    emit_program_event(kTunnelExitedEvent, tunnel_exit_json(info, exit));
  };

  ShellConfig config = program_shell_config();
  config.launch_paths = paths;
  ShellProgram program{
      command_handler(*state, *env), [](std::string_view png) { return save_pasted_image(png); },
      [](std::string_view name) { return command_not_found_text(name); }, show_main_window};
  std::string failure = run_shell(config, std::move(program));
  stop_with_failure(failure);
}
