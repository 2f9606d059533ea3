#pragma once
// A started child process. Move-only. Releasing it closes what it still owns (pipe ends, the
// process descriptor) but never ends the process. On Linux the process is addressed through a
// pidfd, so a signal can never reach a recycled process id.
#include <sys/types.h>

#include <utility>

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd, int stdout_fd) : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd) {}
  ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::exchange(other.pidfd_, -1);
      stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // Hands the read end of the standard-output pipe to the caller (-1 when there is none).
  int take_stdout() { return std::exchange(stdout_fd_, -1); }

 private:
  void release() noexcept;  // closes descriptors; the process keeps running
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
};
