// A file whose path is longer than the old 260-character limit uploads as any other, as the page
// asks for it through the bridge: under a folder nested past the limit, the path as a dialog or a
// drop gives it (no extended-length prefix, "/" or "\" between parts).
#include <windows.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bridge/bridge.hpp"
#include "platform/files.hpp"
#include "scripted_service.hpp"
#include "test_support.hpp"

namespace {

// Creates `folder` and the folders above it with the extended-length form the system takes at
// any length, as another program may have made them.
void create_long_folder(const std::wstring& folder) {
  std::wstring made;
  for (std::size_t at = 0; at != std::wstring::npos;) {
    std::size_t next = folder.find(L'\\', at + 1);
    made = folder.substr(0, next);
    if (made.size() > 3) ::CreateDirectoryW((LR"(\\?\)" + made).c_str(), nullptr);
    at = next;
  }
  ASSERT_NE(::GetFileAttributesW((LR"(\\?\)" + folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

void write_long_file(const std::wstring& path, const std::string& bytes) {
  HANDLE file = ::CreateFileW((LR"(\\?\)" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

TEST(WindowsLongPathUpload, AFileWhosePathPassesTheOldLimitIsUploadedWhole) {
  ScratchFolder scratch;
  std::wstring folder = scratch.path().native();
  while (folder.size() < 300) folder += L"\\长路径-folder-of-a-deep-project";
  ASSERT_NO_FATAL_FAILURE(create_long_folder(folder));
  std::string contents = "long-path contents\r\n";
  for (int i = 0; i < 70000; ++i) contents += static_cast<char>(i * 13);
  std::wstring file = folder + L"\\报告 final.pdf";
  ASSERT_NO_FATAL_FAILURE(write_long_file(file, contents));
  ASSERT_GT(file.size(), 300u);

  ScriptedService service;
  service.answer_with(
      200, R"({"success":true,"data":{"share":{"code":"c1","url":"u1","kind":"file"}}})");
  AppState state;
  (*state.auth.lock())->token = "tok";
  AppEnv env;
  env.service_base_url = service.base_url();

  std::wstring forward_slashes = file;
  for (auto& c : forward_slashes)
    if (c == L'\\') c = L'/';
  for (const std::wstring& given : {file, forward_slashes}) {
    std::string path = path_to_utf8(given);
    CallOutcome outcome =
        run_command("create_file_share", nlohmann::json{{"path", path}}.dump(), state, env);
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json, R"({"code":"c1","url":"u1","kind":"file"})");
    auto received = service.requests();
    ASSERT_FALSE(received.empty());
    EXPECT_NE(received.back().body.find("filename=\"报告 final.pdf\"\r\n\r\n" + contents + "\r\n"),
              std::string::npos);
  }
}

TEST(WindowsLongPathForm, LongFullyQualifiedPathsTakeTheExtendedFormAndNothingElseChanges) {
  const std::wstring deep(260, L'd');
  struct Case {
    std::wstring given, expected;
  } cases[] = {
      {LR"(C:\short\file.txt)", LR"(C:\short\file.txt)"},
      {LR"(C:\)" + deep + LR"(\f.txt)", LR"(\\?\C:\)" + deep + LR"(\f.txt)"},
      {L"C:/" + deep + L"/./x/../f.txt", LR"(\\?\C:\)" + deep + LR"(\f.txt)"},
      {LR"(\\server\share\)" + deep + LR"(\f.txt)",
       LR"(\\?\UNC\server\share\)" + deep + LR"(\f.txt)"},
      {LR"(\\?\C:\)" + deep + LR"(\.\f.txt)", LR"(\\?\C:\)" + deep + LR"(\.\f.txt)"},
      {LR"(relative\)" + deep + LR"(\f.txt)", LR"(relative\)" + deep + LR"(\f.txt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_path(c.given), c.expected) << path_to_utf8(c.given);
}

}  // namespace
