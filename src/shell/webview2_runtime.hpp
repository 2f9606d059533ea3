#pragma once
// Finding and starting the WebView2 runtime without Microsoft's loader DLL.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The runtime's EmbeddedBrowserWebView.dll, looked for in this order:
//  1. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed-version runtime's folder), the file
//     EBWebView\x64\EmbeddedBrowserWebView.dll under it;
//  2. the installed Evergreen runtime, by the rule the installer uses too (installed_webview2 in
//     platform/webview2_install.hpp: per machine, then per user): under the folder its updater
//     records ("location"), the file <version>\EBWebView\x64\EmbeddedBrowserWebView.dll.
// A folder without the file is passed over. Nothing when no runtime is installed.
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
