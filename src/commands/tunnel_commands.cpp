#include "commands/commands.hpp"

Result<TunnelInfo> start_tunnel(AppState&, const AppEnv&, std::uint16_t) {
  return fail("start_tunnel is not available yet");
}

Result<std::optional<TunnelInfo>> tunnel_status(AppState& state) {
  auto tunnel = state.tunnel.lock();
  if (!tunnel) return fail(tunnel.error());
  if (!**tunnel) return std::optional<TunnelInfo>();
  return std::optional<TunnelInfo>((**tunnel)->info);
}

Result<std::monostate> stop_tunnel(AppState& state) {
  std::optional<RunningTunnel> taken;
  {
    auto tunnel = state.tunnel.lock();
    if (!tunnel) return fail(tunnel.error());
    taken = std::exchange(**tunnel, std::nullopt);
  }
  if (!taken) return std::monostate{};
  return fail("failed to kill tunnel: not available yet");
}
