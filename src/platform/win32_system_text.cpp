#include <windows.h>

#include "platform/system_text.hpp"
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

bool is_word_char(char32_t c) {
  // The system classifies single UTF-16 units. Beyond them only the ideograph planes are taken
  // (all their characters are letters); other supplementary characters count as no word character.
  if (c >= 0x10000) return c >= 0x20000 && c <= 0x3FFFD;
  WORD kind = 0;
  WORD mark = 0;
  wchar_t unit = static_cast<wchar_t>(c);
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &kind) ||
      !::GetStringTypeW(CT_CTYPE3, &unit, 1, &mark))
    return false;
  return c == U'_' || (kind & (C1_ALPHA | C1_DIGIT)) || (mark & C3_NONSPACING);
}
