#pragma once
// Watching a running child process without a thread of the program's own and without blocking
// one: its output pipes are read as data arrives and its end is noticed through the process handle
// it already has. On Linux the pidfd and the pipes are sources of GLib's default main context (the
// shell's event loop, which must run); on Windows they are thread-pool waits on the process handle
// and on overlapped reads of the pipes.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

class ChildWatch {
 public:
  // Bytes read from the pipe at `pipe` (its index in the list given to watch_child).
  using Output = std::function<void(std::size_t pipe, std::string_view bytes)>;
  // How the process ended. It is not reaped: wait_for_exit still reaps it.
  using Ended = std::function<void(ProcessEnd end)>;

  struct State;  // per platform
  explicit ChildWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() { stop(); }

  // Ends the watch: once it returns, no callback runs or will run, and the pipes are closed. Never
  // call it from a callback.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts watching `child` and the read ends in `pipes`, which the watch owns from now on. `output`
// hears what each pipe yields, in order; `ended` is called once, after the process has ended and
// what its pipes held by then has been read (a pipe that a process the child started keeps open
// is not waited for). The callbacks run one at a time, never after stop() has returned.
std::expected<std::unique_ptr<ChildWatch>, std::string> watch_child(const ChildProcess& child,
                                                                    std::vector<int> pipes,
                                                                    ChildWatch::Output output,
                                                                    ChildWatch::Ended ended);
