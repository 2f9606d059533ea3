#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "platform/win32_overlapped_read.hpp"
#include "platform/win32_text.hpp"

namespace {

std::string last_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

HANDLE handle_of(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// One argument as the C runtime's parser reads it back: quoted when it holds white space or a
// quote (or is empty), backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with every variable named in `overrides` replaced (names compare
// without case, as Windows does), sorted by name as the system keeps its own block.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry && *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // "=C:=C:\dir" entries (per-drive folders) start with "=": the name ends at the next "=".
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& item) {
      return same_name(name, to_wide(item.first));
    });
    if (!replaced) entries.emplace_back(text);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : overrides)
    entries.push_back(to_wide(name) + L"=" + to_wide(value));
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        std::wstring_view name_a = std::wstring_view(a).substr(0, a.find(L'=', 1));
        std::wstring_view name_b = std::wstring_view(b).substr(0, b.find(L'=', 1));
        return ::CompareStringOrdinal(name_a.data(), static_cast<int>(name_a.size()), name_b.data(),
                                      static_cast<int>(name_b.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring joined;
  for (const auto& entry : entries) joined.append(entry).push_back(L'\0');
  joined.push_back(L'\0');
  return joined;
}

// A pipe for one child's standard output: this side reads with overlapped calls (so a read can
// wait with a deadline), the child's side is an ordinary inheritable handle.
struct OutputPipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

std::expected<OutputPipe, std::string> make_output_pipe() {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\zorv-companion-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter++);
  UniqueHandle read_end(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (read_end.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (write_end.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return OutputPipe{std::move(read_end), std::move(write_end)};
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

void ChildProcess::release() noexcept {
  if (stdout_fd_ >= 0) ::_close(stdout_fd_);
  if (stderr_fd_ >= 0) ::_close(stderr_fd_);
  if (handle_) ::CloseHandle(handle_);
  stdout_fd_ = stderr_fd_ = -1;
  handle_ = nullptr;
  pid_ = -1;
  reaped_ = false;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

std::expected<ChildProcess, std::string> spawn_with_piped_stdout(const SpawnRequest& request) {
  if (auto refusal = nul_character_refusal(request)) return std::unexpected(*refusal);

  // The child's inheritable handles exist only while this lock is held, so no other start can
  // pass them on, even where the handle list is not honoured for every process the system makes
  // (Wine's console host for a CREATE_NO_WINDOW child inherits every inheritable handle).
  static std::mutex spawning;
  std::lock_guard one_start_at_a_time(spawning);
  auto pipe = make_output_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  std::optional<OutputPipe> error_pipe;
  if (request.pipe_stderr) {
    auto made = make_output_pipe();
    if (!made) return std::unexpected(made.error());
    error_pipe = std::move(*made);
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                         nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  // Standard input is inherited: an inheritable copy of this program's, when it has one.
  UniqueHandle input;
  if (HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE); own && own != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS))
      input.reset(copy);
  }

  // Only these handles reach the child, so two children started at the same time never hold each
  // other's pipe ends (which would keep a reader from ever seeing its output end).
  std::vector<HANDLE> inherited{pipe->write_end.get(), null_device.get()};
  if (error_pipe) inherited.push_back(error_pipe->write_end.get());
  if (input) inherited.push_back(input.get());
  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return std::unexpected(last_error_text());
  attributes.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return std::unexpected(last_error_text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = pipe->write_end.get();
  startup.StartupInfo.hStdError = error_pipe ? error_pipe->write_end.get() : null_device.get();
  startup.lpAttributeList = list;

  std::wstring program = request.program.native();
  std::wstring command_line;
  append_argument(command_line, program);
  for (const auto& argument : request.args) {
    command_line += L' ';
    append_argument(command_line, to_wide(argument));
  }
  std::wstring environment = child_environment(request.env_overrides);

  // The companion is a console program; started from a program of the graphical subsystem it
  // would open a console window of its own.
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(
          program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
          environment.data(), nullptr, &startup.StartupInfo, &started))
    return std::unexpected(last_error_text());
  ::CloseHandle(started.hThread);
  pipe->write_end.reset();  // the child's copy is the only write end now
  if (error_pipe) error_pipe->write_end.reset();

  int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(pipe->read_end.get()), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    ChildProcess unowned(static_cast<pid_t>(started.dwProcessId), started.hProcess, -1);
    return unowned;  // no output pipe: the caller reports that
  }
  pipe->read_end.release();
  int error_descriptor = -1;
  if (error_pipe) {
    error_descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(error_pipe->read_end.get()),
                                         _O_RDONLY | _O_BINARY);
    if (error_descriptor >= 0)
      error_pipe->read_end.release();  // else the pipe closes with it: nothing stalls
  }
  return ChildProcess(static_cast<pid_t>(started.dwProcessId), started.hProcess, descriptor,
                      error_descriptor);
}

std::expected<void, std::string> kill_process(ChildProcess& child) {
  if (child.reaped_) return {};
  if (!child.handle_) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  if (::TerminateProcess(child.handle_, 1)) return {};
  DWORD error = ::GetLastError();
  DWORD code = 0;
  // Terminating a process that has already ended fails with "access denied".
  if (::GetExitCodeProcess(child.handle_, &code) && code != STILL_ACTIVE) return {};
  return std::unexpected(os_error_text(static_cast<int>(error)));
}

std::expected<ProcessEnd, std::string> wait_for_exit(ChildProcess& child) {
  if (child.reaped_) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  if (!child.handle_) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  if (::WaitForSingleObject(child.handle_, INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(last_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.handle_, &code)) return std::unexpected(last_error_text());
  child.reaped_ = true;
  return ProcessEnd{true, static_cast<int>(code)};
}

namespace {

// The side pipe's overlapped read, kept in flight while the main pipe is waited for.
struct SideRead {
  SidePipe* side = nullptr;
  std::optional<OverlappedRead> read;

  bool pending() const { return read && read->pending(); }
  // Hands over what completed reads bring and starts the next, until one is in flight.
  void start() {
    while (side && !side->ended && !read->pending()) {
      if (!read->start()) {
        side->ended = true;
        return;
      }
      collect(read->take(false));
    }
  }
  // Hands over what a read brought, and notes the side pipe's end.
  void collect(ReadOutcome outcome) {
    if (outcome.status == ReadStatus::ended)
      side->ended = true;
    else if (outcome.status == ReadStatus::data && !outcome.bytes.empty() && side->bytes)
      side->bytes(outcome.bytes);
  }
  // Ends the read in flight, keeping what it brought.
  void finish() {
    if (pending()) collect(read->cancel());
  }
};

}  // namespace

PipeRead read_pipe_before(int fd, std::span<char> buffer,
                          std::chrono::steady_clock::time_point deadline, SidePipe* side) {
  using namespace std::chrono;
  HANDLE pipe = handle_of(fd);
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return {PipeReadStatus::failed};
  SideRead other;
  if (side && !side->ended && side->fd >= 0) {
    other.read.emplace(handle_of(side->fd));
    if (other.read->ready()) other.side = side;
  }
  for (;;) {
    if (steady_clock::now() >= deadline) {
      other.finish();
      return {PipeReadStatus::timed_out};
    }
    OVERLAPPED read{};
    read.hEvent = event.get();
    DWORD got = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    BOOL done = ::ReadFile(pipe, buffer.data(), wanted, &got, &read);
    DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      for (;;) {
        other.start();
        HANDLE events[2] = {event.get(), other.pending() ? other.read->event() : nullptr};
        auto remaining =
            duration_cast<milliseconds>(deadline - steady_clock::now()) + milliseconds(1);
        DWORD wait =
            ::WaitForMultipleObjects(other.pending() ? 2 : 1, events, FALSE,
                                     static_cast<DWORD>(std::max<long long>(remaining.count(), 0)));
        if (wait == WAIT_OBJECT_0 + 1) {
          other.collect(other.read->take(false));
          continue;
        }
        if (wait != WAIT_OBJECT_0) ::CancelIoEx(pipe, &read);
        break;
      }
      // After a cancel the read has either ended cancelled or completed with data just in time.
      done = ::GetOverlappedResult(pipe, &read, &got, TRUE);
      error = done ? ERROR_SUCCESS : ::GetLastError();
      if (error == ERROR_OPERATION_ABORTED) {
        other.finish();
        return {PipeReadStatus::timed_out};
      }
    }
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      other.finish();
      return {PipeReadStatus::ended};
    }
    if (error != ERROR_SUCCESS) {
      other.finish();
      return {PipeReadStatus::failed};
    }
    if (got > 0) {
      other.finish();
      return {PipeReadStatus::data, got};
    }
    // A zero-byte message: nothing to report yet, read again.
  }
}
