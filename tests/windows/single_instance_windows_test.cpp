// The single-instance channel under Wine: the mutex, the pipe's hand-over and its answer, the
// pipe's owner and DACL as another process sees them, and a pipe someone else made first.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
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
};

TEST(WindowsSingleInstance, TheMutexFindsTheProgramOnceItRuns) {
  InstanceNames names = names_for("mutex");
  EXPECT_EQ(names.mutex.rfind(L"Local\\app.zorv.test.mutex.", 0), 0u);
  EXPECT_NE(names.mutex.find(names.user_sid), std::wstring::npos);
  EXPECT_NE(names.pipe.find(names.user_sid), std::wstring::npos);
  EXPECT_FALSE(another_instance_runs(names));
  EXPECT_TRUE(another_instance_runs(names));
}

TEST(WindowsSingleInstance, PathsReachTheRunningProgramWhichAnswersOnceItTookThem) {
  InstanceNames names = names_for("handover");
  Taken taken;
  ASSERT_TRUE(serve_instance_pipe(names, [&](std::vector<std::string> paths) {
    std::lock_guard lock(taken.mutex);
    taken.calls.push_back(std::move(paths));
    return true;
  }));
  const std::vector<std::string> paths = {"C:\\users\\报告 2026.pdf", "Z:\\tmp\\a folder", ""};
  EXPECT_EQ(hand_over_paths(names, paths, 5s), HandOver::kTaken);
  EXPECT_EQ(hand_over_paths(names, {}, 5s), HandOver::kTaken);  // only to the front
  std::lock_guard lock(taken.mutex);
  ASSERT_EQ(taken.calls.size(), 2u);
  EXPECT_EQ(taken.calls[0], paths);
  EXPECT_TRUE(taken.calls[1].empty());
}

TEST(WindowsSingleInstance, AProgramThatDoesNotTakeThePathsInTimeIsNotResponding) {
  InstanceNames names = names_for("hung");
  std::atomic<bool> release{false};
  ASSERT_TRUE(serve_instance_pipe(names, [&](std::vector<std::string>) {
    while (!release) std::this_thread::sleep_for(10ms);
    return false;
  }));
  EXPECT_EQ(hand_over_paths(names, {"C:\\a.txt"}, 1s), HandOver::kNotResponding);
  release = true;
  // Nobody serves the name at all: not responding either, once the time is up.
  EXPECT_EQ(hand_over_paths(names_for("nobody"), {"C:\\a.txt"}, 300ms), HandOver::kNotResponding);
}

TEST(WindowsSingleInstance, ThePipeIsOwnedByTheUserAndOpenToTheUserAlone) {
  InstanceNames names = names_for("dacl");
  ASSERT_TRUE(serve_instance_pipe(names, [](std::vector<std::string>) { return true; }));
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

TEST(WindowsSingleInstance, APipeMadeFirstBySomeoneElseIsNeverWrittenTo) {
  InstanceNames names = names_for("squatted");
  // Made first, owned by the administrators and open to everyone, as another user could.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE squatter = ::CreateNamedPipeW(
      names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1, 4096, 4096, 0, &attributes);
  ::LocalFree(descriptor);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
  ::ConnectNamedPipe(squatter, nullptr);  // listening, without waiting

  EXPECT_EQ(hand_over_paths(names, {"C:\\secret.txt"}, 2s), HandOver::kRefused);
  // Nothing to read: what a client writes stays readable after it has gone.
  char byte = 0;
  DWORD read = 0;
  EXPECT_FALSE(::ReadFile(squatter, &byte, 1, &read, nullptr));
  EXPECT_EQ(read, 0u);
  // The program itself cannot serve the name either.
  EXPECT_FALSE(serve_instance_pipe(names, [](std::vector<std::string>) { return true; }));
  ::CloseHandle(squatter);
}

}  // namespace
