#pragma once
// The one shared state of the program: what the last login left and the running tunnel.
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "state/fault_marked_lock.hpp"
#include "tunnel/companion_watch.hpp"

struct AuthState {
  std::optional<std::string> token;
  std::optional<std::string> email;
};

// What is reported for a tunnel; on the wire {"code", "url"} in that order.
struct TunnelInfo {
  std::string code;
  std::string url;
  bool operator==(const TunnelInfo&) const = default;
};

struct RunningTunnel {
  ChildProcess child;  // its pipes already taken; releasing it does not end the process
  TunnelInfo info;
  // Its output and whether it ended by itself; none when it could not be watched. Stopped before
  // the companion is ended on purpose.
  std::shared_ptr<CompanionWatch> watch{};
};

struct AppState {
  FaultMarkedLock<AuthState> auth;
  FaultMarkedLock<std::optional<RunningTunnel>> tunnel;
};
