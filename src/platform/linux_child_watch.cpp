// The child watch on Linux: the pidfd and the pipes are sources of GLib's default main context.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/child_watch.hpp"
#include "platform/os_error.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3  // waitid on a pidfd (Linux 5.4); older C libraries lack the name
#endif

struct ChildWatch::State {
  std::mutex mutex;  // held while a callback runs
  bool stopped = false;
  int pidfd = -1;          // the watch's own copy
  std::vector<int> pipes;  // -1 once ended
  std::vector<GSource*> sources;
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

// Reads what the pipe holds now, at most `rounds` buffers of it; false once it has ended.
bool read_available(State& state, std::size_t pipe, std::size_t rounds) {
  char buffer[16384];
  while (rounds-- > 0) {
    ssize_t got = ::read(state.pipes[pipe], buffer, sizeof buffer);
    if (got > 0) {
      state.output(pipe, std::string_view(buffer, static_cast<std::size_t>(got)));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      return true;
    } else {
      ::close(std::exchange(state.pipes[pipe], -1));
      return false;
    }
  }
  return true;
}

// Ends every source and closes every descriptor; the state's mutex is held.
void close_all(State& state) {
  state.stopped = true;
  for (GSource* source : state.sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  state.sources.clear();
  for (int& pipe : state.pipes)
    if (pipe >= 0) ::close(std::exchange(pipe, -1));
  if (state.pidfd >= 0) ::close(std::exchange(state.pidfd, -1));
}

gboolean on_ready(gint, GIOCondition, gpointer data) {
  auto& source = *static_cast<SourceData*>(data);
  State& state = *source.state;
  std::lock_guard hold(state.mutex);
  if (state.stopped) return G_SOURCE_REMOVE;
  if (source.pipe != kProcess)
    return read_available(state, source.pipe, 16) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;

  // The pidfd is readable once the process has ended; WNOWAIT leaves it for wait_for_exit.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state.pidfd), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return G_SOURCE_CONTINUE;
    close_all(state);  // reaped by someone else: nothing left to watch
    return G_SOURCE_REMOVE;
  }
  if (info.si_pid == 0) return G_SOURCE_CONTINUE;
  for (std::size_t pipe = 0; pipe < state.pipes.size(); ++pipe)
    if (state.pipes[pipe] >= 0)
      read_available(state, pipe, std::numeric_limits<std::size_t>::max());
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
  auto add_source = [&](int fd, std::size_t pipe) {
    GSource* source =
        g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source, G_SOURCE_FUNC(on_ready), new SourceData{state, pipe},
                          [](gpointer data) { delete static_cast<SourceData*>(data); });
    g_source_attach(source, nullptr);
    state->sources.push_back(source);
  };
  for (std::size_t pipe = 0; pipe < state->pipes.size(); ++pipe)
    add_source(state->pipes[pipe], pipe);
  add_source(state->pidfd, kProcess);
  return watch;
}
