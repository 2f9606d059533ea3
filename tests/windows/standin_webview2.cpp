// A stand-in WebView2 runtime: EmbeddedBrowserWebView.dll with the environment entry point. It
// records how it was called in called.txt beside itself and answers the completion handler at
// once with S_OK and no environment.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/webview2_interfaces.hpp"

namespace {
std::wstring own_folder() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_folder), &self);
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.rfind(L'\\'));
}
}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checked, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::wstring folder = user_data_folder ? user_data_folder : L"";
  int length = ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), static_cast<int>(folder.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), static_cast<int>(folder.size()), utf8.data(), length, nullptr, nullptr);
  std::ofstream(std::filesystem::path(own_folder() + L"\\called.txt"), std::ios::binary)
      << checked << " " << runtime_type << " " << (options != nullptr) << " " << utf8 << "\n";
  // The host's handler must answer to its own IID.
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* same = nullptr;
  if (FAILED(handler->QueryInterface(kIidEnvironmentCompletedHandler, reinterpret_cast<void**>(&same)))) return E_NOINTERFACE;
  same->Release();
  handler->Invoke(S_OK, nullptr);
  return S_OK;
}
