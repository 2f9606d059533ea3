#include "platform/win32_single_instance.hpp"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/win32_text.hpp"

namespace {

constexpr DWORD kMaxMessage = 1 << 20;  // far more than any selection of paths
constexpr char kTaken = '1';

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

// Waits for an overlapped operation on `handle` until `deadline`; cancels it when it runs out.
bool finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD& transferred,
                       std::chrono::steady_clock::time_point deadline) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA)
    return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(std::max<long long>(
                                                   left.count(), 0))) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &overlapped);
    ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    return false;
  }
  return ::GetOverlappedResult(handle, &overlapped, &transferred, FALSE) ||
         ::GetLastError() == ERROR_MORE_DATA;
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
      names.pipe.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 16, kMaxMessage, 0, &attributes);
  ::LocalFree(descriptor);
  return pipe;
}

// One later start on `pipe`: its message read whole, taken, and answered.
void serve_client(HANDLE pipe, const std::function<bool(std::vector<std::string>)>& take) {
  std::string message;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    BOOL whole = ::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
    message.append(buffer, read);
    if (whole) break;
    if (::GetLastError() != ERROR_MORE_DATA || message.size() > kMaxMessage) return;
  }
  nlohmann::json paths = nlohmann::json::parse(message, nullptr, false);
  if (!paths.is_array()) return;
  std::vector<std::string> taken;
  for (const auto& path : paths)
    if (path.is_string()) taken.push_back(path.get<std::string>());
  if (!take(std::move(taken))) return;
  DWORD written = 0;
  ::WriteFile(pipe, &kTaken, 1, &written, nullptr);
  ::FlushFileBuffers(pipe);
}

}  // namespace

std::optional<InstanceNames> instance_names(const std::string& app_id) {
  std::optional<std::wstring> sid = current_user_sid();
  if (!sid) return std::nullopt;
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::wstring id = to_wide(app_id) + L"-" + *sid;
  return InstanceNames{*sid, L"Local\\" + id,
                       L"\\\\.\\pipe\\" + id + L"-" + std::to_wstring(session)};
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

HandOver hand_over_paths(const InstanceNames& names, const std::vector<std::string>& paths,
                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Handle pipe;
  while (!pipe) {
    HANDLE opened = ::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
      pipe.reset(opened);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HandOver::kNotResponding;
    // Busy with another start, or not made yet by a program that is still starting.
    if (::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(names.pipe.c_str(), static_cast<DWORD>(left.count()));
    else
      ::Sleep(50);
  }
  if (!owned_by(pipe.get(), names.user_sid)) return HandOver::kRefused;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  ULONG server = 0;
  if (::GetNamedPipeServerProcessId(pipe.get(), &server)) ::AllowSetForegroundWindow(server);

  std::string message =
      nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED writing{};
  writing.hEvent = event.get();
  DWORD transferred = 0;
  BOOL started = ::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()),
                             nullptr, &writing);
  if (!finish_overlapped(pipe.get(), writing, started, transferred, deadline))
    return HandOver::kNotResponding;
  char answer = 0;
  OVERLAPPED reading{};
  reading.hEvent = event.get();
  ::ResetEvent(event.get());
  started = ::ReadFile(pipe.get(), &answer, 1, nullptr, &reading);
  if (!finish_overlapped(pipe.get(), reading, started, transferred, deadline) || transferred != 1 ||
      answer != kTaken)
    return HandOver::kNotResponding;
  return HandOver::kTaken;
}

bool serve_instance_pipe(const InstanceNames& names,
                         std::function<bool(std::vector<std::string>)> take) {
  HANDLE first = make_pipe(names, true);
  if (first == INVALID_HANDLE_VALUE) return false;
  std::thread([names, take = std::move(take), current = first]() mutable {
    for (;;) {
      bool connected =
          ::ConnectNamedPipe(current, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      // The next instance exists before this one goes, so the name is never free for another
      // process to take.
      HANDLE next = make_pipe(names, false);
      if (connected) serve_client(current, take);
      ::DisconnectNamedPipe(current);
      ::CloseHandle(current);
      if (next == INVALID_HANDLE_VALUE) return;
      current = next;
    }
  }).detach();
  return true;
}
