// The child watch on Linux: the pidfd and the pipes are sources of GLib's default main context.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include "platform/child_watch.hpp"
#include "platform/system_text.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3  // waitid on a pidfd (Linux 5.4); older C libraries lack the name
#endif

namespace {

// The pipes are read on the UI thread: a companion that writes without pause must not take it.
// Each turn reads a few buffers at most, at a priority below the window's own work, and no more
// than kReadBytesPerSecond is read in a second; past that the pipe is left alone (its writer
// waits) until the next second begins.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kRoundsPerTurn = 4;
constexpr std::size_t kReadBytesPerSecond = 8 * 1024 * 1024;
constexpr std::size_t kRoundsAtTheEnd = 32;  // what a pipe holds once its writer has ended
constexpr int kPipePriority = G_PRIORITY_DEFAULT_IDLE;

using Clock = std::chrono::steady_clock;

}  // namespace

struct ChildWatch::State {
  std::mutex mutex;  // held while a callback runs
  bool stopped = false;
  int pidfd = -1;                      // the watch's own copy
  std::vector<int> pipes;              // -1 once ended
  std::vector<GSource*> pipe_sources;  // nullptr while the pipe waits for the next second
  GSource* process_source = nullptr;
  GSource* resume_timer = nullptr;
  std::vector<char> buffer = std::vector<char>(kBufferBytes);
  Clock::time_point second_began = Clock::now();
  std::size_t read_this_second = 0;
  Output output;
  Ended ended;
};

namespace {

using State = ChildWatch::State;
constexpr std::size_t kProcess = std::numeric_limits<std::size_t>::max();

struct SourceData {
  std::shared_ptr<State> state;
  std::size_t pipe;  // or kProcess
};

void forget_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(std::exchange(source, nullptr));
}

gboolean on_ready(gint, GIOCondition, gpointer data);

GSource* attach_fd_source(const std::shared_ptr<State>& state, int fd, std::size_t pipe) {
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  if (pipe != kProcess) g_source_set_priority(source, kPipePriority);
  g_source_set_callback(source, G_SOURCE_FUNC(on_ready), new SourceData{state, pipe},
                        [](gpointer data) { delete static_cast<SourceData*>(data); });
  g_source_attach(source, nullptr);
  return source;
}

// Bytes that may still be read in this second.
std::size_t budget_left(State& state) {
  Clock::time_point now = Clock::now();
  if (now - state.second_began >= std::chrono::seconds(1)) {
    state.second_began = now;
    state.read_this_second = 0;
  }
  return kReadBytesPerSecond - std::min(kReadBytesPerSecond, state.read_this_second);
}

enum class PipeState { open, waiting, ended };

// Reads what the pipe holds now, at most `rounds` buffers of it, within this second's budget
// when `budgeted`.
PipeState read_available(State& state, std::size_t pipe, std::size_t rounds, bool budgeted) {
  while (rounds-- > 0) {
    std::size_t size = state.buffer.size();
    if (budgeted) {
      size = std::min(size, budget_left(state));
      if (size == 0) return PipeState::waiting;
    }
    ssize_t got = ::read(state.pipes[pipe], state.buffer.data(), size);
    if (got > 0) {
      state.read_this_second += static_cast<std::size_t>(got);
      state.output(pipe, std::string_view(state.buffer.data(), static_cast<std::size_t>(got)));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      return PipeState::open;
    } else {
      ::close(std::exchange(state.pipes[pipe], -1));
      return PipeState::ended;
    }
  }
  return PipeState::open;
}

// Ends every source and closes every descriptor; the state's mutex is held.
void close_all(State& state) {
  state.stopped = true;
  for (GSource*& source : state.pipe_sources) forget_source(source);
  forget_source(state.process_source);
  forget_source(state.resume_timer);
  for (int& pipe : state.pipes)
    if (pipe >= 0) ::close(std::exchange(pipe, -1));
  if (state.pidfd >= 0) ::close(std::exchange(state.pidfd, -1));
}

// At the start of the next second the pipes that used up this one's budget are read again.
void resume_next_second(const std::shared_ptr<State>& state) {
  if (state->resume_timer) return;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(state->second_began +
                                                           std::chrono::seconds(1) - Clock::now());
  state->resume_timer = g_timeout_source_new(static_cast<guint>(std::max<long>(left.count(), 1)));
  g_source_set_callback(
      state->resume_timer,
      +[](gpointer data) -> gboolean {
        const std::shared_ptr<State>& state = static_cast<SourceData*>(data)->state;
        std::lock_guard hold(state->mutex);
        if (state->stopped) return G_SOURCE_REMOVE;
        g_source_unref(std::exchange(state->resume_timer, nullptr));
        for (std::size_t pipe = 0; pipe < state->pipes.size(); ++pipe)
          if (state->pipes[pipe] >= 0 && !state->pipe_sources[pipe])
            state->pipe_sources[pipe] = attach_fd_source(state, state->pipes[pipe], pipe);
        return G_SOURCE_REMOVE;
      },
      new SourceData{state, kProcess},
      [](gpointer data) { delete static_cast<SourceData*>(data); });
  g_source_attach(state->resume_timer, nullptr);
}

gboolean on_ready(gint, GIOCondition, gpointer data) {
  auto& source = *static_cast<SourceData*>(data);
  State& state = *source.state;
  std::lock_guard hold(state.mutex);
  if (state.stopped) return G_SOURCE_REMOVE;
  if (source.pipe != kProcess) {
    switch (read_available(state, source.pipe, kRoundsPerTurn, /*budgeted=*/true)) {
      case PipeState::open:
        return G_SOURCE_CONTINUE;
      case PipeState::waiting:
        resume_next_second(source.state);
        break;
      case PipeState::ended:
        break;
    }
    g_source_unref(std::exchange(state.pipe_sources[source.pipe], nullptr));
    return G_SOURCE_REMOVE;
  }

  // The pidfd is readable once the process has ended; WNOWAIT leaves it for wait_for_exit.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state.pidfd), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return G_SOURCE_CONTINUE;
    close_all(state);  // reaped by someone else: nothing left to watch
    return G_SOURCE_REMOVE;
  }
  if (info.si_pid == 0) return G_SOURCE_CONTINUE;
  // What the pipes hold now; a process the child started may keep one open and writing, so the
  // reading is bounded.
  for (std::size_t pipe = 0; pipe < state.pipes.size(); ++pipe)
    if (state.pipes[pipe] >= 0) read_available(state, pipe, kRoundsAtTheEnd, /*budgeted=*/false);
  ProcessEnd end{info.si_code == CLD_EXITED, info.si_status};
  ChildWatch::Ended ended = std::move(state.ended);
  close_all(state);
  ended(end);
  return G_SOURCE_REMOVE;
}

}  // namespace

void ChildWatch::stop() {
  if (!state_) return;
  {
    std::lock_guard hold(state_->mutex);
    close_all(*state_);
  }
  state_.reset();
}

std::expected<std::unique_ptr<ChildWatch>, std::string> watch_child(const ChildProcess& child,
                                                                    std::vector<int> pipes,
                                                                    ChildWatch::Output output,
                                                                    ChildWatch::Ended ended) {
  auto state = std::make_shared<State>();
  state->pipes = std::move(pipes);
  state->output = std::move(output);
  state->ended = std::move(ended);
  auto watch = std::make_unique<ChildWatch>(state);  // closes the pipes if this fails
  if (child.handle() < 0) return std::unexpected("the process has no pidfd to watch");
  state->pidfd = ::fcntl(child.handle(), F_DUPFD_CLOEXEC, 0);
  if (state->pidfd < 0) return std::unexpected(os_error_text(errno));

  for (int pipe : state->pipes)
    if (::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) | O_NONBLOCK) != 0)
      return std::unexpected(os_error_text(errno));

  std::lock_guard hold(state->mutex);  // no callback before every source is in place
  for (std::size_t pipe = 0; pipe < state->pipes.size(); ++pipe)
    state->pipe_sources.push_back(attach_fd_source(state, state->pipes[pipe], pipe));
  state->process_source = attach_fd_source(state, state->pidfd, kProcess);
  return watch;
}
