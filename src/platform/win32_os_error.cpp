#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/win32_text.hpp"

// The system's message for a Windows error number, as FormatMessage gives it (without the line
// break it ends with).
std::string os_error_text(int error_number) {
  wchar_t* message = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&message), 0,
      nullptr);
  std::wstring text = length > 0 && message ? std::wstring(message, length) : L"Unknown error";
  if (message) ::LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return to_utf8(text) + " (os error " + std::to_string(error_number) + ")";
}
