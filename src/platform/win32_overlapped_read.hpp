#pragma once
// One overlapped read at a time from a pipe opened for overlapped I/O, into a buffer of its own:
// how the child watch and the wait for the companion's URL line read a pipe without blocking a
// thread on it. Its event is set while a completed read waits to be taken, so a wait on the event
// (WaitForMultipleObjects, a thread-pool wait) hears of each completion. Only the win32_*.cpp files
// use this.
#include <windows.h>

#include <string_view>

enum class ReadStatus {
  in_flight,  // the read has not completed yet
  data,       // it completed: `bytes` holds what it brought, perhaps nothing
  cancelled,  // cancel() ended it before it brought anything, or no read was in flight
  ended,      // the pipe has ended (its writers are gone) or the read failed
};

struct ReadOutcome {
  ReadStatus status;
  std::string_view bytes;  // into the reader's buffer, valid until its next read starts
};

class OverlappedRead {
 public:
  // Makes the event; ready() tells whether that worked (GetLastError says why not). The pipe is
  // not owned and must stay open while a read is in flight.
  explicit OverlappedRead(HANDLE pipe);
  // Cancels a read still in flight and waits for its end, so the system never writes into a
  // buffer that is gone.
  ~OverlappedRead();
  OverlappedRead(const OverlappedRead&) = delete;
  OverlappedRead& operator=(const OverlappedRead&) = delete;

  bool ready() const { return event_ != nullptr; }
  HANDLE event() const { return event_; }
  // A read was started and its result not taken yet.
  bool pending() const { return pending_; }

  // Starts a read (none may be pending); false when the pipe has ended or the read could not
  // start, and then nothing is pending. A read that completes at once is still taken with take().
  bool start();
  // The result of the pending read; with `wait`, waits for it to complete.
  ReadOutcome take(bool wait);
  // Cancels the pending read and waits for its end: what it brought if it completed first.
  ReadOutcome cancel();

 private:
  HANDLE pipe_;
  HANDLE event_;  // manual-reset, owned
  OVERLAPPED request_{};
  bool pending_ = false;
  char buffer_[16384];
};
