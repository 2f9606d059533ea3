#include <windows.h>

#include <cstdio>

#include "platform/end_process.hpp"

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The web view's processes follow their host.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}
