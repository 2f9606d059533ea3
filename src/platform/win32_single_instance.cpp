#include "platform/win32_single_instance.hpp"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/system_text.hpp"
#include "platform/win32_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMaxMessage = 1 << 20;  // far more than any selection of paths
// The hand-over, after a later start's paths: the program tells it that its window answers, and
// only then does the later start hand them over. Each is a message of one byte.
constexpr std::string_view kResponding = "R";
constexpr std::string_view kHandedOver = "T";
// How long either side waits for the other's next message: both send theirs at once, so one that
// has not come by then will not.
constexpr std::chrono::seconds kPeerLimit{5};

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::optional<std::wstring> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::nullopt;
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

enum class Io { kDone, kMoreData, kFailed };

// Waits for an overlapped read or write on `handle` until `deadline`; cancels it when it runs out.
Io finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD& transferred,
                     Clock::time_point deadline) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA)
    return Io::kFailed;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(std::max<long long>(
                                                   left.count(), 0))) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &overlapped);
    ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    return Io::kFailed;
  }
  if (::GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) return Io::kDone;
  return ::GetLastError() == ERROR_MORE_DATA ? Io::kMoreData : Io::kFailed;
}

// One whole message from `pipe` (opened for overlapped use), or nothing when it has not come by
// `deadline` or the other end has gone.
std::optional<std::string> read_message(HANDLE pipe, HANDLE event, Clock::time_point deadline) {
  std::string message;
  char buffer[4096];
  for (;;) {
    OVERLAPPED reading{};
    reading.hEvent = event;
    DWORD read = 0;
    BOOL started = ::ReadFile(pipe, buffer, sizeof buffer, nullptr, &reading);
    Io done = finish_overlapped(pipe, reading, started, read, deadline);
    if (done == Io::kFailed) return std::nullopt;
    message.append(buffer, read);
    if (done == Io::kDone) return message;
    if (message.size() > kMaxMessage) return std::nullopt;
  }
}

bool write_message(HANDLE pipe, HANDLE event, std::string_view message,
                   Clock::time_point deadline) {
  OVERLAPPED writing{};
  writing.hEvent = event;
  DWORD written = 0;
  BOOL started =
      ::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &writing);
  return finish_overlapped(pipe, writing, started, written, deadline) == Io::kDone &&
         written == message.size();
}

// Whether the user owns the pipe behind `handle`: only then is it the user's own program's.
bool owned_by(HANDLE handle, const std::wstring& user_sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  LPWSTR text = nullptr;
  bool own = owner && ::ConvertSidToStringSidW(owner, &text) && user_sid == text;
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return own;
}

HANDLE make_pipe(const InstanceNames& names, bool first) {
  // Owned by the user and open to the user alone; the DACL is protected from inheritance.
  std::wstring sddl = L"O:" + names.user_sid + L"D:P(A;;GA;;;" + names.user_sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE pipe = ::CreateNamedPipeW(
      names.pipe.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 16, kMaxMessage, 0, &attributes);
  DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  ::SetLastError(error);
  return pipe;
}

// Waits for a later start to open `pipe`; false when the pipe failed.
bool wait_for_later_start(HANDLE pipe, HANDLE event) {
  OVERLAPPED connecting{};
  connecting.hEvent = event;
  if (::ConnectNamedPipe(pipe, &connecting)) return true;
  DWORD ignored = 0;
  switch (::GetLastError()) {
    case ERROR_PIPE_CONNECTED:
      return true;
    case ERROR_IO_PENDING:
      return ::GetOverlappedResult(pipe, &connecting, &ignored, TRUE);
    default:
      return false;
  }
}

// One later start on `pipe`: its paths read, the window asked, and the paths taken once the later
// start, told the window answers, hands them over. A later start that gave up meanwhile has closed
// its end: its paths are dropped.
void serve_later_start(HANDLE pipe, HANDLE event, const LaterStartHandler& handler) {
  std::optional<std::string> message = read_message(pipe, event, Clock::now() + kPeerLimit);
  if (!message) return;
  nlohmann::json paths = nlohmann::json::parse(*message, nullptr, false);
  if (!paths.is_array()) return;
  std::vector<std::string> taken;
  for (const auto& path : paths)
    if (path.is_string()) taken.push_back(path.get<std::string>());
  if (!handler.responding() ||
      !write_message(pipe, event, kResponding, Clock::now() + kPeerLimit) ||
      read_message(pipe, event, Clock::now() + kPeerLimit) != kHandedOver)
    return;
  handler.take(std::move(taken));
}

}  // namespace

std::optional<InstanceNames> instance_names(const std::string& app_id) {
  std::optional<std::wstring> sid = current_user_sid();
  if (!sid) return std::nullopt;
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::wstring id = to_wide(app_id) + L"-" + *sid;
  return InstanceNames{*sid, L"Local\\" + id,
                       L"\\\\.\\pipe\\" + id + L"-" + std::to_wstring(session),
                       L"Local\\" + id + L"-pipe-held"};
}

bool another_instance_runs(const InstanceNames& names) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, names.mutex.c_str());
  DWORD error = ::GetLastError();
  if (!mutex) return error == ERROR_ACCESS_DENIED;
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return true;
  }
  return false;  // held, deliberately never closed: it names this process as the running one
}

bool instance_pipe_name_held(const InstanceNames& names) {
  Handle mark(::OpenEventW(SYNCHRONIZE, FALSE, names.name_held.c_str()));
  return mark != nullptr;
}

HandOver hand_over_paths(const InstanceNames& names, const std::vector<std::string>& paths,
                         std::chrono::milliseconds limit) {
  // Never written to another process that holds the name.
  if (instance_pipe_name_held(names)) return HandOver::kNameHeld;
  auto deadline = Clock::now() + limit;
  Handle pipe;
  while (!pipe) {
    HANDLE opened = ::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
      pipe.reset(opened);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HandOver::kNotResponding;
    // Busy with another start, or not made yet by a program that is still starting.
    if (::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(names.pipe.c_str(), static_cast<DWORD>(left.count()));
    else
      ::Sleep(50);
  }
  if (!owned_by(pipe.get(), names.user_sid)) return HandOver::kNameHeld;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  ULONG server = 0;
  if (::GetNamedPipeServerProcessId(pipe.get(), &server)) ::AllowSetForegroundWindow(server);

  std::string message =
      nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!write_message(pipe.get(), event.get(), message, deadline) ||
      read_message(pipe.get(), event.get(), deadline) != kResponding) {
    // The pipe closes as this returns, and the program drops the paths. A program that found its
    // name taken after this start looked is told apart here.
    return instance_pipe_name_held(names) ? HandOver::kNameHeld : HandOver::kNotResponding;
  }
  if (!write_message(pipe.get(), event.get(), kHandedOver, Clock::now() + kPeerLimit))
    return HandOver::kNotResponding;
  return HandOver::kTaken;
}

std::expected<void, std::string> serve_instance_pipe(const InstanceNames& names,
                                                     LaterStartHandler handler) {
  HANDLE first = make_pipe(names, true);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    std::string pipe = to_utf8(names.pipe);
    // The name exists: another process made it first.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY)
      return std::unexpected("cannot make the pipe " + pipe + ": " +
                             os_error_text(static_cast<int>(error)));
    // Held, like the mutex, for the life of the process.
    ::CreateEventW(nullptr, TRUE, FALSE, names.name_held.c_str());
    return std::unexpected("another program holds the pipe name " + pipe);
  }
  std::thread([names, handler = std::move(handler), current = first]() mutable {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      bool connected = wait_for_later_start(current, event.get());
      // The next instance exists before this one goes, so the name is never free for another
      // process to take.
      HANDLE next = make_pipe(names, false);
      if (connected) serve_later_start(current, event.get(), handler);
      ::DisconnectNamedPipe(current);
      ::CloseHandle(current);
      if (next == INVALID_HANDLE_VALUE) return;
      current = next;
    }
  }).detach();
  return {};
}
