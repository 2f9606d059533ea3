// A stand-in companion program for the tunnel tests on Windows. The test copies it to
// <folder>\resources\zorv.exe and writes <folder>\script: one step per line, "{port}" standing
// for its second argument. Files it records land in <folder>.
//   pid NAME          write the process id to NAME
//   args              write the argument count and the arguments, one a line, to "args"
//   env NAME          write the variable's value (UTF-8) to "env.NAME" and how many entries of
//                     the environment block carry that name to "env-count.NAME"
//   console           write whether the process has a console window ("yes"/"no") to "console"
//   print TEXT        write TEXT to standard output; \n \r \t \\ and \xHH are decoded
//   eprint TEXT       the same to standard error
//   flood-stderr N    write N bytes to standard error
//   close-stdout      close standard output
//   gate              write "waiting.{port}", then wait until "gate.{port}" exists
//   noise             print "noise" lines every 100 ms for ever
//   flood             write lines to standard output without pause, for ever
//   flood-child NAME  start a copy of itself that floods this standard output for ever, and
//                     write its process id to NAME
//   sleep MS
//   exit CODE
#include <windows.h>
#include <io.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::wstring folder;

std::string utf8(const std::wstring& wide) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
  return text;
}

std::wstring wide(const std::string& text) {
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
  return result;
}

void record(const std::string& name, const std::string& contents) {
  std::ofstream(std::filesystem::path(folder + L"\\" + wide(name)),
                std::ios::binary | std::ios::trunc)
      << contents;
}

void write_to(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

std::string decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    if (next == 'n')
      out += '\n';
    else if (next == 't')
      out += '\t';
    else if (next == 'r')
      out += '\r';
    else if (next == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += next;
  }
  return out;
}

std::string replace_port(std::string line, const std::string& port) {
  for (std::size_t at; (at = line.find("{port}")) != std::string::npos;) line.replace(at, 6, port);
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self(argv[0]);
  wchar_t module[MAX_PATH];
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module);
  folder = path.substr(0, path.rfind(L'\\'));      // ...\resources
  folder = folder.substr(0, folder.rfind(L'\\'));  // the test's folder
  std::string port = argc > 2 ? utf8(argv[2]) : "";
  if (argc > 1 && std::wstring(argv[1]) == L"flood-forever") {
    std::string block;
    while (block.size() < 65536) block += "flood of a process the companion started\n";
    for (;;) write_to(STD_OUTPUT_HANDLE, block);
  }

  std::ifstream script(std::filesystem::path(folder + L"\\script"), std::ios::binary);
  std::string line;
  while (std::getline(script, line)) {
    line = replace_port(line, port);
    std::string step = line.substr(0, line.find(' '));
    std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (step == "pid") {
      record(rest, std::to_string(::GetCurrentProcessId()));
    } else if (step == "args") {
      std::string text = std::to_string(argc - 1) + "\n";
      for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
      record("args", text);
    } else if (step == "env") {
      std::wstring name = wide(rest);
      int count = 0;
      wchar_t* block = ::GetEnvironmentStringsW();
      for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        std::wstring entry_name = text.substr(0, text.find(L'=', 1));
        if (::CompareStringOrdinal(entry_name.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL)
          ++count;
      }
      ::FreeEnvironmentStringsW(block);
      wchar_t value[4096];
      DWORD length = ::GetEnvironmentVariableW(name.c_str(), value, 4096);
      record("env." + rest, utf8(std::wstring(value, length)));
      record("env-count." + rest, std::to_string(count));
    } else if (step == "console") {
      record("console", ::GetConsoleWindow() ? "yes" : "no");
    } else if (step == "print") {
      write_to(STD_OUTPUT_HANDLE, decode(rest));
    } else if (step == "eprint") {
      write_to(STD_ERROR_HANDLE, decode(rest));
    } else if (step == "flood-stderr") {
      std::string block(65536, 'e');
      for (long left = std::stol(rest); left > 0; left -= 65536) write_to(STD_ERROR_HANDLE, block);
    } else if (step == "close-stdout") {
      // Wine's C runtime holds a copy of the handle of its own; Windows' shares the one handle.
      HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
      HANDLE runtime_copy = reinterpret_cast<HANDLE>(::_get_osfhandle(1));
      ::_close(1);
      if (output != runtime_copy) ::CloseHandle(output);
    } else if (step == "gate") {
      record("waiting." + port, "");
      while (::GetFileAttributesW((folder + L"\\gate." + wide(port)).c_str()) ==
             INVALID_FILE_ATTRIBUTES)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (step == "noise") {
      for (;;) {
        write_to(STD_OUTPUT_HANDLE, "noise\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else if (step == "flood") {
      std::string block;
      while (block.size() < 65536) block += "flood of output without a pause\n";
      for (;;) write_to(STD_OUTPUT_HANDLE, block);
    } else if (step == "flood-child") {
      HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
      ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = output;
      startup.hStdError = output;
      PROCESS_INFORMATION started{};
      std::wstring command = L"\"" + path + L"\" flood-forever";
      if (::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &started)) {
        record(rest, std::to_string(started.dwProcessId));
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
      }
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (step == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}
