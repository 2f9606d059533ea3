#include "shell/webview2_runtime.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "shell/webview2_com.hpp"
#include "shell/webview2_interfaces.hpp"

namespace {

constexpr const wchar_t* kEvergreenClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::filesystem::path> client_dll_under(const std::filesystem::path& folder) {
  std::filesystem::path dll = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  DWORD attributes = ::GetFileAttributesW(dll.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return dll;
}

// A text value in the 32-bit view of the registry, where the runtime's updater writes.
std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, const wchar_t* name) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::wstring> text;
  if (::RegQueryValueExW(opened, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(opened, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                           &size) == ERROR_SUCCESS)
      text = std::wstring(value.data());
  }
  ::RegCloseKey(opened);
  return text;
}

}  // namespace

std::optional<WebView2Runtime> find_webview2_runtime() {
  wchar_t fixed[32768];
  DWORD length = ::GetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed, 32768);
  if (length > 0 && length < 32768) {
    if (auto dll = client_dll_under(std::wstring(fixed, length)))
      return WebView2Runtime{*dll, true};
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto folder = registry_text(root, kEvergreenClientState, L"EBWebView")) {
      if (auto dll = client_dll_under(*folder)) return WebView2Runtime{*dll, false};
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> create_webview2_environment(
    const WebView2Runtime& runtime, const std::filesystem::path& user_data_folder,
    EnvironmentCompletedFn completed) {
  // The runtime stays loaded for the life of the process.
  HMODULE module = ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return std::unexpected("cannot load the WebView2 runtime: " +
                           os_error_text(static_cast<int>(::GetLastError())));
  // Through void(*)(), the generic function pointer type, as GetProcAddress's result has to be.
  auto create =
      reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(reinterpret_cast<void (*)()>(
          ::GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) return std::unexpected("the WebView2 runtime has no environment entry point");
  // The runtime type as Microsoft's loader passes it: 0 for the installed Evergreen runtime, 1
  // ("embedded") for a fixed-version runtime in a folder of the program's choosing.
  int runtime_type = runtime.fixed_version ? 1 : 0;
  HRESULT result = with_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                kIidEnvironmentCompletedHandler>(
      [&](auto* handler) {
        return create(true, runtime_type, user_data_folder.c_str(), nullptr, handler);
      },
      std::function<HRESULT(HRESULT, ICoreWebView2Environment*)>(
          [completed = std::move(completed)](HRESULT answer,
                                             ICoreWebView2Environment* environment) mutable {
            if (completed) std::exchange(completed, nullptr)(answer, environment);  // once
            return S_OK;
          }));
  if (FAILED(result)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return std::unexpected(std::string("the WebView2 runtime refused to start (") + text + ")");
  }
  return {};
}
