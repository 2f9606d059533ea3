/*
 * Flushes both output streams, then ends without exit handlers or destructors.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/end_process.hpp"

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
