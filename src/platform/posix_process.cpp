/*
 * Closes a child's descriptors and resets them, so repeating it does nothing.
 */
#include <unistd.h>

#include "platform/process.hpp"

void ChildProcess::release() noexcept {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
  stdout_fd_ = pidfd_ = -1;
  pid_ = -1;
}
