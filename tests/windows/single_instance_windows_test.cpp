// The single-instance channel under Wine: the mutex, the pipe's hand-over once the window responds
// (and its drop when the later start gave up first), the pipe's owner and DACL as another process
// sees them, and a pipe name someone else took first.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_single_instance.hpp"

namespace {

using namespace std::chrono_literals;

// Names of a program id of this test's own, so that tests never meet each other's pipes.
InstanceNames names_for(const std::string& what) {
  auto names =
      instance_names("app.zorv.test." + what + "." + std::to_string(::GetCurrentProcessId()));
  EXPECT_TRUE(names);
  return *names;
}

struct Taken {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;

  void operator()(std::vector<std::string> paths) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(paths));
  }
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(WindowsSingleInstance, TheMutexFindsTheProgramOnceItRuns) {
  InstanceNames names = names_for("mutex");
  EXPECT_EQ(names.mutex.rfind(L"Local\\app.zorv.test.mutex.", 0), 0u);
  EXPECT_NE(names.mutex.find(names.user_sid), std::wstring::npos);
  EXPECT_NE(names.pipe.find(names.user_sid), std::wstring::npos);
  EXPECT_FALSE(another_instance_runs(names));
  EXPECT_TRUE(another_instance_runs(names));
}

TEST(WindowsSingleInstance, PathsReachTheRunningProgramOnceItsWindowResponds) {
  InstanceNames names = names_for("handover");
  Taken taken;
  ASSERT_TRUE(serve_instance_pipe(names, {[] { return true; }, std::ref(taken)}));
  const std::vector<std::string> paths = {"C:\\users\\报告 2026.pdf", "Z:\\tmp\\a folder", ""};
  EXPECT_EQ(hand_over_paths(names, paths, 5s), HandOver::kTaken);
  EXPECT_EQ(hand_over_paths(names, {}, 5s), HandOver::kTaken);  // only to the front
  // Taken on the pipe's thread, which may still be at it as the later start ends.
  for (int wait = 0; wait < 500 && taken.seen().size() < 2; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken.seen(), (std::vector<std::vector<std::string>>{paths, {}}));
}

TEST(WindowsSingleInstance, AHandOverTheLaterStartGaveUpOnIsDroppedWhenTheWindowWakes) {
  InstanceNames names = names_for("hung");
  Taken taken;
  std::atomic<bool> hung{true};
  ASSERT_TRUE(serve_instance_pipe(names, {[&] {
                                            while (hung) std::this_thread::sleep_for(10ms);
                                            return true;
                                          },
                                          std::ref(taken)}));
  EXPECT_EQ(hand_over_paths(names, {"C:\\given up.txt"}, 1s), HandOver::kNotResponding);
  // The window wakes; the next start's paths are taken, and only they: the pipe serves one start
  // after the other, so the first one's are done with by then.
  hung = false;
  EXPECT_EQ(hand_over_paths(names, {"C:\\next.txt"}, 5s), HandOver::kTaken);
  for (int wait = 0; wait < 500 && taken.seen().empty(); ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken.seen(), (std::vector<std::vector<std::string>>{{"C:\\next.txt"}}));
  // A window that says it cannot take them, and a name nobody serves: not responding either.
  InstanceNames refusing = names_for("refusing");
  ASSERT_TRUE(serve_instance_pipe(refusing, {[] { return false; }, std::ref(taken)}));
  EXPECT_EQ(hand_over_paths(refusing, {"C:\\a.txt"}, 2s), HandOver::kNotResponding);
  EXPECT_EQ(hand_over_paths(names_for("nobody"), {"C:\\a.txt"}, 300ms), HandOver::kNotResponding);
  EXPECT_EQ(taken.seen().size(), 1u);
}

TEST(WindowsSingleInstance, ThePipeIsOwnedByTheUserAndOpenToTheUserAlone) {
  InstanceNames names = names_for("dacl");
  ASSERT_TRUE(serve_instance_pipe(names, {[] { return true; }, [](std::vector<std::string>) {}}));
  HANDLE pipe = ::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
      nullptr));
  std::wstring sddl = text;
  ::LocalFree(text);
  ::LocalFree(descriptor);
  ::CloseHandle(pipe);
  // One entry: everything for the user (Windows reads the generic right as the file's full
  // access, Wine keeps it generic); nothing for anyone else, inherited or not.
  std::wstring owner_and_user = L"O:" + names.user_sid + L"D:P(A;;";
  EXPECT_TRUE(sddl == owner_and_user + L"FA;;;" + names.user_sid + L")" ||
              sddl == owner_and_user + L"GA;;;" + names.user_sid + L")")
      << std::string(sddl.begin(), sddl.end());
}

TEST(WindowsSingleInstance, APipeNameAnotherProgramHoldsIsToldAndNeverWrittenTo) {
  struct Case {
    const char* holder;
    const char* label;
    const wchar_t* sddl;  // the holder's pipe security; null: the user's own default
  };
  const Case cases[] = {
      // Owned by the administrators and open to everyone, as another user could make it.
      {"another user", "held-by-another", L"O:BAD:(A;;GA;;;WD)"},
      // Another program of the user's own.
      {"the user", "held-by-own", nullptr},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.holder);
    InstanceNames names = names_for(each.label);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (each.sddl) {
      ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(each.sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE holder = ::CreateNamedPipeW(
        names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1, 4096, 4096, 0, &attributes);
    ::LocalFree(descriptor);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::ConnectNamedPipe(holder, nullptr);  // listening, without waiting

    // Another user's pipe is refused as such even before the program has found its name taken.
    if (each.sddl) {
      EXPECT_EQ(hand_over_paths(names, {"C:\\secret.txt"}, 2s), HandOver::kNameHeld);
    }
    // The program cannot serve the name, says so, and marks it for later starts.
    EXPECT_FALSE(instance_pipe_name_held(names));
    auto served =
        serve_instance_pipe(names, {[] { return true; }, [](std::vector<std::string>) {}});
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "another program holds the pipe name " +
                                  std::string(names.pipe.begin(), names.pipe.end()));
    EXPECT_TRUE(instance_pipe_name_held(names));
    EXPECT_EQ(hand_over_paths(names, {"C:\\secret.txt"}, 2s), HandOver::kNameHeld);
    // Nothing to read: what a client writes stays readable after it has gone.
    char byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(::ReadFile(holder, &byte, 1, &read, nullptr));
    EXPECT_EQ(read, 0u);
    ::CloseHandle(holder);
  }
}

}  // namespace
