#include "shell/webview2_single_instance.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/this_process.hpp"
#include "platform/win32_text.hpp"
#include "shell/shell_core.hpp"

namespace {

constexpr const char* kNotResponding =
    "Zorv 已在运行，但没有响应，无法把文件交给它。请稍后再试，或关闭 Zorv 后重新打开。\n\n"
    "Zorv is already running but is not responding, so the files could not be handed to it. "
    "Try again later, or close Zorv and start it again.";
constexpr const char* kNameHeld =
    "另一个程序占用了 Zorv 的名称，无法把文件交给正在运行的 Zorv。请关闭那个程序，再关闭 Zorv "
    "后重新打开。\n\n"
    "Another program holds Zorv's name, so the files could not be handed to the running Zorv. "
    "Close that program, then close Zorv and start it again.";
// How long a later start waits for the running program's window to answer.
constexpr std::chrono::seconds kHandOverLimit{5};

using UiThreadRunner = std::function<void(std::function<void()>)>;

UiThreadRunner& ui_thread_runner() {
  static UiThreadRunner runner;
  return runner;
}

// From the pipe's thread, as a later start hands over: whether the window's thread runs, which a
// window that hangs does not. A later start on its way holds the gathering of arrivals open.
bool window_responding() {
  std::shared_ptr<void> answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
  if (!answered.get()) return false;
  ui_thread_runner()([answered] {
    hold_arrivals_open();
    ::SetEvent(answered.get());
  });
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHandOverLimit);
  return ::WaitForSingleObject(answered.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// From the pipe's thread: a later start's paths, handed over after the window responded.
void take_later_paths(std::vector<std::string> paths) {
  ui_thread_runner()([paths = std::move(paths)] {
    std::vector<OutsidePath> arriving;
    for (const auto& path : paths) arriving.push_back({path});
    paths_arrive(std::move(arriving));
  });
}

}  // namespace

void hand_over_to_a_running_program(const InstanceNames& names, const std::string& product_name,
                                    const std::vector<std::string>& paths) {
  HandOver handed = hand_over_paths(names, paths, kHandOverLimit);
  if (handed == HandOver::kTaken) end_process(0);
  bool held = handed == HandOver::kNameHeld;
  ::MessageBoxW(nullptr, to_wide(held ? kNameHeld : kNotResponding).c_str(),
                to_wide(product_name).c_str(), MB_OK | MB_ICONWARNING);
  stop_with_failure(held ? "another program holds Zorv's name: the paths were not handed over"
                         : "the running program did not take the paths");
}

void serve_later_starts(const InstanceNames& names, UiThreadRunner run_on_ui_thread) {
  ui_thread_runner() = std::move(run_on_ui_thread);
  auto served = serve_instance_pipe(names, {window_responding, take_later_paths});
  if (served) return;
  std::string why = instance_pipe_name_held(names)
                        ? "another program holds Zorv's name (the pipe " + to_utf8(names.pipe) + ")"
                        : served.error();
  std::fprintf(stderr,
               "warning while running Zorv desktop app: %s, so files opened with Zorv from "
               "Explorer or Send To cannot reach this window\n",
               why.c_str());
}
