// The child watch on Windows: thread-pool waits on the process handle and on the events of
// overlapped reads of the pipes (the program's pipes are overlapped named pipes).
#include <windows.h>
#include <io.h>

#include <atomic>
#include <mutex>

#include "platform/child_watch.hpp"
#include "platform/os_error.hpp"

namespace {

// One pipe: its overlapped read in flight, and the wait on its event.
struct PipeReader {
  ChildWatch::State* state = nullptr;
  std::size_t index = 0;
  int descriptor = -1;
  HANDLE pipe = nullptr;  // owned by `descriptor`
  HANDLE event = nullptr;
  HANDLE wait = nullptr;
  OVERLAPPED read{};
  bool pending = false;  // a read is in flight
  bool open = true;
  char buffer[16384];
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
  int taken = 0;
  while (reader.open && !state.stopped) {
    DWORD got = 0;
    if (reader.pending) {
      if (!::GetOverlappedResult(reader.pipe, &reader.read, &got, FALSE)) {
        if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
        reader.pending = false;
        break;
      }
      reader.pending = false;
      ++taken;
      if (got > 0) state.output(index, std::string_view(reader.buffer, got));
      continue;
    }
    ::ResetEvent(reader.event);
    reader.read = OVERLAPPED{};
    reader.read.hEvent = reader.event;
    reader.pending = true;
    if (!::ReadFile(reader.pipe, reader.buffer, sizeof reader.buffer, nullptr, &reader.read) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      reader.pending = false;
      break;  // ended (broken pipe) or failed: nothing more to read
    }
    if (taken == kReadsPerTurn) return;
  }
  // Ended, or the watch is over: its event is never set again, so its wait stays quiet.
  reader.open = false;
  ::ResetEvent(reader.event);
}

// Waits for the read in flight to end, cancelled or complete, so its buffer may go. The state's
// mutex is held.
void cancel_read(State& state, std::size_t index) {
  PipeReader& reader = *state.pipes[index];
  if (!reader.pending) return;
  ::CancelIoEx(reader.pipe, &reader.read);
  DWORD got = 0;
  if (::GetOverlappedResult(reader.pipe, &reader.read, &got, TRUE) && got > 0 && !state.stopped)
    state.output(index, std::string_view(reader.buffer, got));
  reader.pending = false;
  ::ResetEvent(reader.event);
}

// Reads what the pipe still holds, without waiting for more.
void drain(State& state, std::size_t index) {
  PipeReader& reader = *state.pipes[index];
  cancel_read(state, index);
  DWORD available = 0;
  while (reader.open && ::PeekNamedPipe(reader.pipe, nullptr, 0, nullptr, &available, nullptr) &&
         available > 0) {
    reader.read = OVERLAPPED{};
    reader.read.hEvent = reader.event;
    DWORD got = 0;
    BOOL done = ::ReadFile(reader.pipe, reader.buffer, sizeof reader.buffer, nullptr, &reader.read);
    if ((!done && ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(reader.pipe, &reader.read, &got, TRUE))
      break;
    state.output(index, std::string_view(reader.buffer, got));
  }
  reader.open = false;
  ::ResetEvent(reader.event);
}

void CALLBACK on_pipe_ready(void* data, BOOLEAN) {
  auto& reader = *static_cast<PipeReader*>(data);
  if (reader.state->stopped) {
    ::ResetEvent(reader.event);
    return;
  }
  std::lock_guard hold(reader.state->mutex);
  if (reader.state->stopped)
    ::ResetEvent(reader.event);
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
  for (std::size_t pipe = 0; pipe < state.pipes.size(); ++pipe) {
    cancel_read(state, pipe);
    PipeReader& reader = *state.pipes[pipe];
    if (reader.descriptor >= 0) ::_close(reader.descriptor);
    if (reader.event) ::CloseHandle(reader.event);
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
    reader.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!reader.event || !::RegisterWaitForSingleObject(&reader.wait, reader.event, on_pipe_ready,
                                                        &reader, INFINITE, WT_EXECUTEDEFAULT))
      return failed_holding(hold);
    pump(*state, pipe);
  }
  if (!::RegisterWaitForSingleObject(&state->process_wait, state->process, on_process_ended,
                                     state.get(), INFINITE, WT_EXECUTEONLYONCE))
    return failed_holding(hold);
  return watch;
}
