// The tunnel commands: start the companion program and record it, report it, stop it.
#include "cli_config/cli_config.hpp"
#include "commands/commands.hpp"
#include "platform/port_probe.hpp"
#include "tunnel/companion.hpp"

namespace {
constexpr const char* kTunnelAlreadyRunning = "A tunnel is already running. Stop it first.";
}

Result<TunnelInfo> start_tunnel(AppState& state, const AppEnv& env, std::uint16_t port) {
  {
    auto tunnel = state.tunnel.lock();
    if (!tunnel) return fail(tunnel.error());
    if (**tunnel) return fail(kTunnelAlreadyRunning);
  }

  if (!env.resource_dir) return fail("cannot resolve resource path: " + env.resource_dir.error());
  // Not checked for existence: a missing file shows up as a failure to start it.
  std::filesystem::path companion = *env.resource_dir / "resources" / "zorv.exe";

  std::optional<std::string> token;
  {
    auto auth = state.auth.lock();
    if (!auth) return fail(auth.error());
    token = (*auth)->token;
  }
  if (!token) return fail("请先登录后再启动隧道");

  if (auto written = write_cli_config(env.service_base_url, *token); !written) {
    return fail("无法写入登录信息: " + written.error());
  }

  auto started =
      start_companion(companion, port, *token, env.service_base_url, env.tunnel_url_deadline);
  if (!started) return fail(started.error());

  TunnelInfo info{started->code, started->url};
  // Watched from now on, so that its output never fills its pipes and its end is noticed.
  std::shared_ptr<CompanionWatch> watch =
      watch_companion(*started, [info, told = env.tunnel_exited](const CompanionExit& exit) {
        if (told) told(info, exit);
      });
  std::string refusal;
  {
    auto tunnel = state.tunnel.lock();
    if (!tunnel) {
      refusal = tunnel.error();
    } else if (**tunnel) {
      // An overlapping start stored its tunnel first; two companions must never run at once.
      refusal = kTunnelAlreadyRunning;
    } else {
      **tunnel = RunningTunnel{std::move(started->child), info, std::move(watch)};
      return info;
    }
  }
  // The companion this call started is nobody's now: end it, with no lock held.
  if (watch) watch->stop();
  (void)end_companion(started->child);
  return fail(refusal);
}

Result<std::optional<TunnelInfo>> tunnel_status(AppState& state) {
  auto tunnel = state.tunnel.lock();
  if (!tunnel) return fail(tunnel.error());
  if (!**tunnel) return std::optional<TunnelInfo>();
  return std::optional<TunnelInfo>((**tunnel)->info);
}

Result<std::optional<TunnelExitReport>> tunnel_exit(AppState& state) {
  std::optional<TunnelInfo> info;
  std::shared_ptr<CompanionWatch> watch;
  {
    auto tunnel = state.tunnel.lock();
    if (!tunnel) return fail(tunnel.error());
    if (!**tunnel) return std::optional<TunnelExitReport>();
    info = (**tunnel)->info;
    watch = (**tunnel)->watch;
  }
  auto exit = watch ? watch->exit() : std::nullopt;
  if (!exit) return std::optional<TunnelExitReport>();
  return std::optional<TunnelExitReport>(TunnelExitReport{std::move(*info), std::move(*exit)});
}

Result<std::monostate> stop_tunnel(AppState& state) {
  std::optional<RunningTunnel> taken;
  {
    auto tunnel = state.tunnel.lock();
    if (!tunnel) return fail(tunnel.error());
    taken = std::exchange(**tunnel, std::nullopt);
  }
  // From here the slot is empty whatever happens; the kill and the wait run with no lock held.
  if (!taken) return std::monostate{};
  if (taken->watch) taken->watch->stop();  // ended on purpose: not news for the page
  auto ended = end_companion(taken->child);
  taken.reset();
  if (!ended) return fail("failed to kill tunnel: " + ended.error());
  return std::monostate{};
}

Result<bool> local_port_listening(std::uint16_t port) {
  return local_port_accepts(port, std::chrono::seconds(1));
}
