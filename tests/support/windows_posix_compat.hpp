#pragma once
// The few POSIX calls the shared test helpers make, for the Windows build of the tests (Winsock
// sockets, the process environment, a fresh temporary folder). Empty on Linux.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>

#include <random>
#include <string>

inline constexpr int SOCK_CLOEXEC = 0;  // sockets are not inherited by children started here
inline constexpr int MSG_NOSIGNAL = 0;  // Winsock raises no signal on a closed connection
inline constexpr int SHUT_RDWR = SD_BOTH;

inline const bool kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline int accept4(int listener, sockaddr* address, socklen_t* length, int) {
  return static_cast<int>(::accept(static_cast<SOCKET>(listener), address, length));
}

inline std::wstring compat_wide(const char* utf8) {
  int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), length);
  wide.pop_back();
  return wide;
}

// The process environment itself (what the program and libcurl read), UTF-8 values, empty allowed.
inline int setenv(const char* name, const char* value, int) {
  return ::SetEnvironmentVariableW(compat_wide(name).c_str(), compat_wide(value).c_str()) ? 0 : -1;
}
inline int unsetenv(const char* name) {
  return ::SetEnvironmentVariableW(compat_wide(name).c_str(), nullptr) ? 0 : -1;
}

inline char* mkdtemp(char* pattern) {
  std::string text(pattern);
  auto placeholder = text.rfind("XXXXXX");
  if (placeholder == std::string::npos) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (int i = 0; i < 6; ++i)
      pattern[placeholder + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    if (::_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#else
#include <unistd.h>
#endif

// Closes a socket of the loopback servers.
inline void close_socket(int socket) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket));
#else
  ::close(socket);
#endif
}
