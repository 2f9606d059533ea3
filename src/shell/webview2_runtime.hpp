#pragma once
// Finding and starting the WebView2 runtime without Microsoft's loader DLL.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The runtime's EmbeddedBrowserWebView.dll, looked for in this order:
//  1. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed-version runtime's folder);
//  2. the Evergreen runtime's EdgeUpdate ClientState entry, per user (HKCU), then per machine
//     (HKLM), in the 32-bit registry view: its "EBWebView" value names the runtime's folder.
// Under each folder the file is EBWebView\x64\EmbeddedBrowserWebView.dll; a folder without it is
// passed over. Nothing when no runtime is installed.
struct WebView2Runtime {
  std::filesystem::path dll;
  // Named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: a fixed-version runtime the program was given,
  // started as one ("embedded"); otherwise the installed Evergreen runtime.
  bool fixed_version = false;
  bool operator==(const WebView2Runtime&) const = default;
};
std::optional<WebView2Runtime> find_webview2_runtime();

struct ICoreWebView2Environment;

// Loads the runtime and asks it for an environment with `user_data_folder`; `completed` gets the
// runtime's answer (an HRESULT) and, on success, the environment (valid during the call: keep a
// reference to hold it), on this thread's message loop, which the caller runs. The error is a
// description of what failed before the runtime was asked.
using EnvironmentCompletedFn =
    std::function<void(long result, ICoreWebView2Environment* environment)>;
std::expected<void, std::string> create_webview2_environment(
    const WebView2Runtime& runtime, const std::filesystem::path& user_data_folder,
    EnvironmentCompletedFn completed);
