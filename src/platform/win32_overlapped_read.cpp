/*
 * Takes one overlapped read at a time through start() and take(), with `pending_` true from a
 * started read until its result is taken. cancel() also ends in take(), so a read that beat the
 * cancellation still delivers its bytes.
 */
#include "platform/win32_overlapped_read.hpp"

OverlappedRead::OverlappedRead(HANDLE pipe)
    : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

OverlappedRead::~OverlappedRead() {
  cancel();
  if (event_) ::CloseHandle(event_);
}

bool OverlappedRead::start() {
  ::ResetEvent(event_);
  request_ = OVERLAPPED{};
  request_.hEvent = event_;
  // A read that completes at once and one left running both count as started.
  if (!::ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, &request_) &&
      ::GetLastError() != ERROR_IO_PENDING)
    return false;
  pending_ = true;
  return true;
}

ReadOutcome OverlappedRead::take(bool wait) {
  if (!pending_) return {ReadStatus::cancelled, {}};
  DWORD got = 0;
  BOOL done = ::GetOverlappedResult(pipe_, &request_, &got, wait ? TRUE : FALSE);
  DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  // `pending_` stays true here, so a later take() or cancel() can still collect the read.
  if (error == ERROR_IO_INCOMPLETE) return {ReadStatus::in_flight, {}};
  pending_ = false;
  ::ResetEvent(event_);  // set again only by the next read's completion
  if (error == ERROR_OPERATION_ABORTED) return {ReadStatus::cancelled, {}};
  if (error != ERROR_SUCCESS) return {ReadStatus::ended, {}};
  return {ReadStatus::data, std::string_view(buffer_, got)};
}

ReadOutcome OverlappedRead::cancel() {
  if (!pending_) return {ReadStatus::cancelled, {}};
  ::CancelIoEx(pipe_, &request_);
  return take(true);
}
