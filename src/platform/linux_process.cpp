/*
 * Starts a child process with its output on pipes, reads those pipes up to a deadline, and kills
 * or reaps the child. The spawn hands the pid, the pidfd and the read ends to a ChildProcess,
 * which kill_process and wait_for_exit then work on. Both look at reaped_: once the child is
 * reaped its pid may go to another process, so no signal is sent any more. Reading takes plain
 * descriptors; a child blocks on a full pipe, so its output has to be drained before waiting for
 * its exit.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system_text.hpp"

extern char** environ;

namespace {

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With a null siginfo the kernel fills in the same details as for kill(). Failure is -1 with errno
// set, so callers can treat both ways alike.
int send_signal_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Ties the init and destroy calls together, so that every early return in the spawn frees the
// action list.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The inherited environment with every variable named in `overrides` replaced.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // An inherited entry is dropped only when the whole name matches: an override of PATH removes
  // "PATH=/bin" but keeps "PATHS=x", whose fifth character is not '='. The size test comes first
  // so that the index stays inside the text.
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null marks the end of the list, as exec expects for arguments and environment alike.
std::vector<char*> as_argv(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Closes the descriptors but neither kills nor reaps the child. Setting everything to -1 makes a
// second call harmless.
void ChildProcess::release() noexcept {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (handle_ >= 0) ::close(handle_);
  stdout_fd_ = stderr_fd_ = handle_ = -1;
  pid_ = -1;
  reaped_ = false;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ChildProcess, std::string> spawn_with_piped_stdout(const SpawnRequest& request) {
  // Arguments travel as C strings, which end at their first NUL character.
  if (auto refusal = nul_character_refusal(request)) return std::unexpected(*refusal);
  int pipe_ends[2];
  // Close-on-exec on both ends: no other child started meanwhile may hold the write end, or the
  // reader would never see the output end.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  // Owned from here on, so each error return below closes whatever is open.
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  UniqueFd error_read_end, error_write_end;
  if (request.pipe_stderr) {
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    error_read_end = UniqueFd(pipe_ends[0]);
    error_write_end = UniqueFd(pipe_ends[1]);
  }

  SpawnFileActions files;
  // The actions run in the child in the order they are added. The copies made by dup2 lose
  // close-on-exec and survive the exec; closing from descriptor 3 upwards must come last, because
  // the pipe ends are still needed as sources before it.
  int error = posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), STDOUT_FILENO);
  if (error == 0) {
    error = request.pipe_stderr ? posix_spawn_file_actions_adddup2(
                                      &files.actions, error_write_end.get(), STDERR_FILENO)
                                : posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO,
                                                                   "/dev/null", O_WRONLY, 0);
  }
  // Descriptors the program left inheritable (sockets, other pipes) are none of the child's
  // business.
  if (error == 0)
    error = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
  // The posix_spawn family returns its error number instead of setting errno.
  if (error != 0) return std::unexpected(os_error_text(error));

  // The child starts with no blocked signals and default SIGPIPE, whatever this program chose.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The program's path doubles as argv[0]. These vectors must not change after as_argv has taken
  // pointers into them.
  std::vector<std::string> argv_texts{request.program.string()};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.env_overrides);
  std::vector<char*> argv = as_argv(argv_texts);
  std::vector<char*> envp = as_argv(env_texts);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
  error = ::posix_spawn(&pid, argv_texts[0].c_str(), &files.actions, &attributes.attributes,
                        argv.data(), envp.data());
  if (error != 0) return std::unexpected(os_error_text(error));
  // This process must drop its own write ends too; while one stays open, the read end never
  // reports the end of the output.
  write_end.reset();
  error_write_end.reset();

  // The child is unreaped until wait_for_exit, so its pid stays ours until then; the pidfd only
  // adds safety. Without one (an old kernel) the pid is used.
  int pidfd = open_pidfd(pid);
  return ChildProcess(pid, pidfd >= 0 ? pidfd : -1, read_end.release(), error_read_end.release());
}

// A child that is already reaped or already gone counts as success, so killing twice is no error.
// The exit status still has to be collected with wait_for_exit.
std::expected<void, std::string> kill_process(ChildProcess& child) {
  if (child.reaped_) return {};
  if (child.pid_ <= 0) return std::unexpected(os_error_text(EINVAL));  // never kill(-1) or kill(0)
  int result = child.handle_ >= 0 ? send_signal_through_pidfd(child.handle_, SIGKILL)
                                  : ::kill(child.pid_, SIGKILL);
  if (result == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error_text(errno));
}

// Blocks without a time limit until the child ends, and can succeed once per child. An exit with
// code 3 gives {true, 3}; a death by SIGKILL gives {false, 9}.
std::expected<ProcessEnd, std::string> wait_for_exit(ChildProcess& child) {
  if (child.reaped_) return std::unexpected(os_error_text(ECHILD));
  if (child.pid_ <= 0) return std::unexpected(os_error_text(EINVAL));
  int status = 0;
  for (;;) {
    pid_t result = ::waitpid(child.pid_, &status, 0);
    if (result == child.pid_) break;
    if (result < 0 && errno == EINTR) continue;
    return std::unexpected(os_error_text(errno));
  }
  // Set as soon as waitpid has freed the pid, which keeps kill_process away from a later process
  // with the same number.
  child.reaped_ = true;
  if (WIFEXITED(status)) return ProcessEnd{true, WEXITSTATUS(status)};
  return ProcessEnd{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Returns after the first read from `fd`, so the caller loops for more. `buffer` must not be
// empty: a read of zero bytes returns 0, which would pass for the end of the output. Side output
// is drained along the way, so that a child blocked on its second pipe can go on writing to the
// first.
PipeRead read_pipe_before(int fd, std::span<char> buffer,
                          std::chrono::steady_clock::time_point deadline, SidePipe* side) {
  using namespace std::chrono;
  for (;;) {
    auto now = steady_clock::now();
    if (now >= deadline) return {PipeReadStatus::timed_out};
    // Recomputed on each round, so interruptions and side output do not extend the deadline. With
    // 1.5 seconds left the timeout becomes 1 second and 500,000,000 nanoseconds.
    auto remaining = duration_cast<nanoseconds>(deadline - now);
    timespec timeout{static_cast<time_t>(remaining.count() / 1'000'000'000),
                     static_cast<long>(remaining.count() % 1'000'000'000)};
    bool with_side = side && !side->ended && side->fd >= 0;
    // ppoll skips an entry with a negative descriptor, which lets the array keep two entries
    // without a side pipe. A closed write end is reported in revents even though only POLLIN is
    // asked for.
    pollfd watched[2] = {{fd, POLLIN, 0}, {with_side ? side->fd : -1, POLLIN, 0}};
    int ready = ::ppoll(watched, 2, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {PipeReadStatus::failed};
    }
    if (with_side && watched[1].revents != 0) {
      char drained[16384];
      ssize_t count = ::read(side->fd, drained, sizeof drained);
      if (count > 0 && side->bytes)
        side->bytes(std::string_view(drained, static_cast<std::size_t>(count)));
      // An ended side pipe must leave the poll set, or its hang-up would wake every round at once.
      // A lasting read error ends it too, without failing the main read.
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) side->ended = true;
    }
    if (watched[0].revents == 0)
      continue;  // the deadline check above decides; ppoll may wake a hair early
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return {PipeReadStatus::failed};
    }
    if (count == 0) return {PipeReadStatus::ended};
    return {PipeReadStatus::data, static_cast<std::size_t>(count)};
  }
}
