/*
 * Picks the WebView2 client DLL to use and starts an environment by calling that DLL's exported
 * entry point directly. The lookup records whether the DLL came from the environment variable, and
 * the start turns that flag into the runtime type it passes on. Loading, export lookup and an
 * immediate refusal fail through the returned error text; the outcome of an accepted request goes
 * to the callback instead.
 */
#include "shell/webview2_runtime.hpp"

#include <cstdio>
#include <utility>

#include "platform/system_text.hpp"
#include "platform/webview2_install.hpp"
#include "shell/webview2_com.hpp"
#include "shell/webview2_interfaces.hpp"

namespace {

std::optional<std::filesystem::path> client_dll_under(const std::filesystem::path& folder) {
  std::filesystem::path dll = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  DWORD attributes = ::GetFileAttributesW(dll.c_str());
  // A directory bearing the DLL's name counts as no DLL, like a path whose attributes cannot be
  // read.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return dll;
}

}  // namespace

std::optional<WebView2Runtime> find_webview2_runtime() {
  wchar_t fixed[32768];
  DWORD length = ::GetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed, 32768);
  // The call gives 0 for an unset or empty variable, and the size it needs when the buffer is too
  // small, so from 32768 up `fixed` holds no usable text.
  if (length > 0 && length < 32768) {
    if (auto dll = client_dll_under(std::wstring(fixed, length)))
      return WebView2Runtime{*dll, true};
  }
  std::vector<WebView2Install> installed = installed_webview2(false);
  if (installed.empty()) return std::nullopt;
  // Only the first entry is taken, so the order of the list decides which install wins.
  return WebView2Runtime{installed.front().client_dll, false};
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
            // The exchange empties `completed` before the call runs, so a repeated or re-entrant
            // invocation finds nothing to call.
            if (completed) std::exchange(completed, nullptr)(answer, environment);  // once
            return S_OK;
          }));
  if (FAILED(result)) {
    char text[16];
    // E_FAIL, for example, becomes 0x80004005: ten characters and the terminator, which fit in 16.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return std::unexpected(std::string("the WebView2 runtime refused to start (") + text + ")");
  }
  // Success here means only that the request was accepted; `completed` may still receive a
  // failure.
  return {};
}
