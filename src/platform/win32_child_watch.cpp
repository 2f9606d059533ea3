// The child watch on Windows: thread-pool waits on the process handle and on the events of
// overlapped reads of the pipes (the program's pipes are overlapped named pipes).
#include <windows.h>
#include <io.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/child_watch.hpp"
#include "platform/system_text.hpp"
#include "platform/win32_overlapped_read.hpp"

namespace {

// One pipe: its overlapped read, and the wait on the read's event.
struct PipeReader {
  ChildWatch::State* state = nullptr;
  std::size_t index = 0;
  int descriptor = -1;
  HANDLE pipe = nullptr;  // owned by `descriptor`
  std::optional<OverlappedRead> read;
  HANDLE wait = nullptr;
  bool open = true;
};

}  // namespace

struct ChildWatch::State {
  std::mutex mutex;  // held while a callback runs
  // Read without the mutex too: stop() says it first, so callbacks give way to it.
  std::atomic<bool> stopped = false;
  HANDLE process = nullptr;  // the watch's own copy
  HANDLE process_wait = nullptr;
  std::vector<std::unique_ptr<PipeReader>> pipes;
  Output output;
  Ended ended;
};

namespace {

using State = ChildWatch::State;

// Reads handed over in one turn of a pipe's wait. A companion that writes without a pause keeps
// completing reads at once; after this many the turn ends with a read in flight, whose completion
// starts the next turn, and stop() can take the mutex in between.
constexpr int kReadsPerTurn = 16;

// Hands over what completed reads brought and starts the next read, until one is in flight, the
// turn's reads are used up or the pipe has ended. The state's mutex is held.
void pump(State& state, std::size_t index) {
  PipeReader& reader = *state.pipes[index];
  OverlappedRead& read = *reader.read;
  int taken = 0;
  while (reader.open && !state.stopped) {
    if (!read.pending()) {
      if (!read.start()) break;  // ended (broken pipe) or failed: nothing more to read
      if (taken == kReadsPerTurn) return;
    }
    ReadOutcome outcome = read.take(false);
    if (outcome.status == ReadStatus::in_flight) return;
    if (outcome.status != ReadStatus::data) break;
    ++taken;
    if (!outcome.bytes.empty()) state.output(index, outcome.bytes);
  }
  // Ended, or the watch is over: its event is never set again, so its wait stays quiet.
  reader.open = false;
  ::ResetEvent(read.event());
}

// Waits for the read in flight to end, cancelled or complete, so its buffer may go. The state's
// mutex is held.
void cancel_read(State& state, std::size_t index) {
  PipeReader& reader = *state.pipes[index];
  if (!reader.read) return;
  ReadOutcome outcome = reader.read->cancel();
  if (outcome.status == ReadStatus::data && !outcome.bytes.empty() && !state.stopped)
    state.output(index, outcome.bytes);
}

// Reads what the pipe still holds, without waiting for more, in at most this many reads: a
// process the companion started may keep the pipe open and written for ever.
constexpr int kReadsAtTheEnd = 32;

void drain(State& state, std::size_t index) {
  PipeReader& reader = *state.pipes[index];
  OverlappedRead& read = *reader.read;
  cancel_read(state, index);
  DWORD available = 0;
  int reads = 0;
  while (reader.open && reads++ < kReadsAtTheEnd &&
         ::PeekNamedPipe(reader.pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    if (!read.start()) break;
    ReadOutcome outcome = read.take(true);
    if (outcome.status != ReadStatus::data) break;
    state.output(index, outcome.bytes);
  }
  reader.open = false;
  ::ResetEvent(read.event());
}

void CALLBACK on_pipe_ready(void* data, BOOLEAN) {
  auto& reader = *static_cast<PipeReader*>(data);
  if (reader.state->stopped) {
    ::ResetEvent(reader.read->event());
    return;
  }
  std::lock_guard hold(reader.state->mutex);
  if (reader.state->stopped)
    ::ResetEvent(reader.read->event());
  else
    pump(*reader.state, reader.index);
}

void CALLBACK on_process_ended(void* data, BOOLEAN) {
  auto& state = *static_cast<State*>(data);
  std::lock_guard hold(state.mutex);
  if (state.stopped) return;
  for (std::size_t pipe = 0; pipe < state.pipes.size(); ++pipe) drain(state, pipe);
  DWORD code = 0;
  ::GetExitCodeProcess(state.process, &code);
  // The waits stay registered until stop(); their events are never set again.
  state.stopped = true;
  ChildWatch::Ended ended = std::move(state.ended);
  ended(ProcessEnd{true, static_cast<int>(code)});
}

}  // namespace

void ChildWatch::stop() {
  if (!state_) return;
  State& state = *state_;
  // Not under the mutex: waiting for it could take as long as the pipes keep bringing output.
  // The turn under way ends at its next read, callbacks from now on return at once.
  state.stopped = true;
  // Blocking unregistration: a callback that is running finishes first (it sees `stopped`).
  if (state.process_wait) ::UnregisterWaitEx(state.process_wait, INVALID_HANDLE_VALUE);
  for (auto& reader : state.pipes)
    if (reader->wait) ::UnregisterWaitEx(reader->wait, INVALID_HANDLE_VALUE);
  for (auto& reader : state.pipes) {
    reader->read.reset();  // cancels the read in flight and waits for its end
    if (reader->descriptor >= 0) ::_close(reader->descriptor);
  }
  if (state.process) ::CloseHandle(state.process);
  state_.reset();
}

std::expected<std::unique_ptr<ChildWatch>, std::string> watch_child(const ChildProcess& child,
                                                                    std::vector<int> pipes,
                                                                    ChildWatch::Output output,
                                                                    ChildWatch::Ended ended) {
  auto state = std::make_shared<State>();
  state->output = std::move(output);
  state->ended = std::move(ended);
  for (int descriptor : pipes) {
    auto reader = std::make_unique<PipeReader>();
    reader->state = state.get();
    reader->index = state->pipes.size();
    reader->descriptor = descriptor;
    reader->pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    state->pipes.push_back(std::move(reader));
  }
  auto watch = std::make_unique<ChildWatch>(state);  // releases everything if this fails
  auto failed = [] { return std::unexpected(os_error_text(static_cast<int>(::GetLastError()))); };
  // The failure of a step taken with the mutex held: released before the watch is dropped.
  auto failed_holding = [](std::unique_lock<std::mutex>& hold) {
    auto error = std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    hold.unlock();
    return error;
  };
  if (!::DuplicateHandle(::GetCurrentProcess(), child.handle(), ::GetCurrentProcess(),
                         &state->process, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         0))
    return failed();

  std::unique_lock hold(state->mutex);  // no callback before every wait is in place
  for (std::size_t pipe = 0; pipe < state->pipes.size(); ++pipe) {
    PipeReader& reader = *state->pipes[pipe];
    reader.read.emplace(reader.pipe);
    if (!reader.read->ready() ||
        !::RegisterWaitForSingleObject(&reader.wait, reader.read->event(), on_pipe_ready, &reader,
                                       INFINITE, WT_EXECUTEDEFAULT))
      return failed_holding(hold);
    pump(*state, pipe);
  }
  if (!::RegisterWaitForSingleObject(&state->process_wait, state->process, on_process_ended,
                                     state.get(), INFINITE, WT_EXECUTEONLYONCE))
    return failed_holding(hold);
  return watch;
}
