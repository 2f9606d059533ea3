#pragma once
// What the program is told when a recorded tunnel's companion ends by itself, kept for a test to
// wait for.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/commands.hpp"

class TunnelExits {
 public:
  // For AppEnv::tunnel_exited. The recorder must outlive every tunnel started with it.
  auto listener() {
    return [this](const TunnelInfo& info, const CompanionExit& exit) {
      std::lock_guard hold(mutex_);
      told_.push_back({info, exit});
      changed_.notify_all();
    };
  }
  // The `n`th report (from 1), once it has come; nothing when it does not come in time.
  std::optional<TunnelExitReport> wait_for(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock hold(mutex_);
    if (!changed_.wait_for(hold, limit, [&] { return told_.size() >= n; })) return std::nullopt;
    return told_[n - 1];
  }
  std::size_t count() {
    std::lock_guard hold(mutex_);
    return told_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TunnelExitReport> told_;
};
