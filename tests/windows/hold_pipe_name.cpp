// Another program of the user's that takes the program's pipe name before the program starts:
//   hold_pipe_name.exe APP_ID
// makes the pipe the program with APP_ID would serve (the user's own default security), prints
// "holding" once it has, then takes every connection and prints "received N bytes" for what each
// sends, never answering.
#include <windows.h>

#include <string>

#include "platform/win32_single_instance.hpp"

namespace {

void say(const std::string& line) {
  DWORD written = 0;
  std::string text = line + "\n";
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  std::wstring app_id = argv[1];
  auto names = instance_names(std::string(app_id.begin(), app_id.end()));
  if (!names) return 1;
  HANDLE pipe = ::CreateNamedPipeW(
      names->pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  say("holding");
  for (;;) {
    if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
      char buffer[4096];
      DWORD read = 0;
      DWORD total = 0;
      while (::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) ||
             ::GetLastError() == ERROR_MORE_DATA)
        total += read;
      say("received " + std::to_string(total) + " bytes");
    }
    ::DisconnectNamedPipe(pipe);
  }
}
