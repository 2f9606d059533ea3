#pragma once
// Child processes and the pipe that carries a child's standard output.
//
// A started child process is move-only. Releasing it closes what it still owns (pipe ends, the
// process descriptor) but never ends the process. The child stays unreaped until wait_for_exit, and
// on Linux it is addressed through a pidfd, so a signal can never reach a recycled process id; on
// Windows through its process handle, which keeps its id from being reused.
//
// The pipe's read end is a C runtime file descriptor on both platforms (on Windows it wraps the
// pipe's handle), so the line reader above this layer is the same.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How a reaped child ended: its exit code, or the signal that ended it.
struct ProcessEnd {
  bool exited = false;  // true: `code` is the exit status; false: `code` is the signal number
  int code = 0;
};

#ifdef _WIN32
using ProcessHandle = void*;  // the process's HANDLE
inline constexpr ProcessHandle kNoProcessHandle = nullptr;
#else
using ProcessHandle = int;  // a pidfd
inline constexpr ProcessHandle kNoProcessHandle = -1;
#endif

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, ProcessHandle handle, int stdout_fd, int stderr_fd = -1)
      : pid_(pid), handle_(handle), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
  ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, -1);
      handle_ = std::exchange(other.handle_, kNoProcessHandle);
      stdout_fd_ = std::exchange(other.stdout_fd_, -1);
      stderr_fd_ = std::exchange(other.stderr_fd_, -1);
      reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  pid_t pid() const { return pid_; }
  ProcessHandle handle() const { return handle_; }
  // Hands the read end of the standard-output pipe to the caller (-1 when there is none).
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  // The same for the standard-error pipe, when the child was started with one.
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

 private:
  friend std::expected<void, std::string> kill_process(ChildProcess& child);
  friend std::expected<ProcessEnd, std::string> wait_for_exit(ChildProcess& child);
  void release() noexcept;  // closes descriptors; the process keeps running
  pid_t pid_ = -1;
  ProcessHandle handle_ = kNoProcessHandle;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;  // once reaped, the pid may belong to someone else
};

// How to start a child: the program, its arguments after the program name, and variables that
// replace or add to the inherited environment.
struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_overrides;
  bool pipe_stderr = false;  // standard error to a pipe of its own rather than the null device
};

// A NUL would silently cut an argument or a variable short (the token, say): the reason a request
// is refused before anything starts, or nothing.
inline std::optional<std::string> nul_character_refusal(const SpawnRequest& request) {
  for (const auto& [name, value] : request.env_overrides) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return "the environment variable " + name.substr(0, name.find('\0')) +
             " would contain a NUL character";
  }
  for (const auto& argument : request.args) {
    if (argument.find('\0') != std::string::npos)
      return "an argument would contain a NUL character";
  }
  return std::nullopt;
}

// Starts `request.program` with standard input inherited, standard output to a new pipe (read end
// kept in the handle, close-on-exec) and standard error to the null device, so that a child that
// writes much there can never stall, or to a pipe of its own when asked (whoever takes it must read
// it). The error is the system's description, e.g.
// "No such file or directory (os error 2)". On Windows the child gets no console window and
// inherits no handle but its three standard ones.
std::expected<ChildProcess, std::string> spawn_with_piped_stdout(const SpawnRequest& request);

// Forced termination (SIGKILL; on Windows TerminateProcess with exit code 1). A process that has
// already ended counts as killed.
std::expected<void, std::string> kill_process(ChildProcess& child);

// Blocks until the child has ended and reaps it.
std::expected<ProcessEnd, std::string> wait_for_exit(ChildProcess& child);

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }  // the caller owns the descriptor now
  void reset() noexcept;

 private:
  int fd_ = -1;
};

enum class PipeReadStatus { data, ended, timed_out, failed };

struct PipeRead {
  PipeReadStatus status = PipeReadStatus::failed;
  std::size_t count = 0;  // bytes placed in the buffer when status is `data`
};

// A second pipe of the same child read while the first is waited for, so that its writer never
// stalls on it: `bytes` hears what it yields; `ended` is set once it has ended.
struct SidePipe {
  int fd = -1;
  bool ended = false;
  std::function<void(std::string_view)> bytes;
};

// Waits (without spinning) until `fd` has data or has ended, or `deadline` passes, then reads what
// is there into `buffer`. Meanwhile `side` (when given and not ended) is read as it has data.
PipeRead read_pipe_before(int fd, std::span<char> buffer,
                          std::chrono::steady_clock::time_point deadline, SidePipe* side = nullptr);
