// Reads what a message box tells the user, as a person would:
//   message_box_text.exe TITLE
// prints the text of each visible message box titled TITLE (UTF-8, one line per text control);
// exits 1 when there is none.
#include <windows.h>

#include <string>

namespace {

// Asks by message, since GetWindowText does not fetch the text of a control in another process.
// Each send waits at most five seconds; a hung window yields an empty string.
std::wstring text_of(HWND window) {
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
    return {};
  // WM_GETTEXT's size includes the terminating null, its result does not: for "Error", length is
  // 5, the buffer 6 and copied 5.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 5000, &copied))
    return {};
  text.resize(copied);
  return text;
}

std::wstring class_of(HWND window) {
  // A longer class name is cut to 63 characters, which cannot make it equal to either short name
  // compared here.
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return name;
}

void print(const std::wstring& text) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), line.data(),
                        length, nullptr, nullptr);
  line += '\n';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
}

BOOL CALLBACK each_control(HWND control, LPARAM) {
  if (_wcsicmp(class_of(control).c_str(), L"Static") == 0) {
    std::wstring text = text_of(control);
    // A Static control can hold just an icon; without this check it could print a blank line.
    if (!text.empty()) print(text);
  }
  return TRUE;
}

struct Search {
  std::wstring title;
  int found = 0;
};

BOOL CALLBACK each_window(HWND window, LPARAM search_address) {
  auto& search = *reinterpret_cast<Search*>(search_address);
  // "#32770" is the system's dialog class. Testing it before the title keeps text_of from
  // messaging unrelated windows.
  if (::IsWindowVisible(window) && class_of(window) == L"#32770" &&
      text_of(window) == search.title) {
    ::EnumChildWindows(window, each_control, 0);
    ++search.found;
  }
  // TRUE keeps the enumeration going, so further boxes with the same title are printed too.
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  // EnumWindows returns only after the last callback, so a pointer to this local stays valid
  // throughout.
  Search search{argv[1]};
  ::EnumWindows(each_window, reinterpret_cast<LPARAM>(&search));
  return search.found > 0 ? 0 : 1;
}
