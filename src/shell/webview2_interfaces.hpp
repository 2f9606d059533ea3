#pragma once
// The WebView2 interfaces the shell uses, declared here (no SDK can be installed where the program
// is built). Each IID and slot order was taken from a source that keeps declaration order and
// checked against a second one; derived interfaces append their slots after the base's.
#include <windows.h>
#include <unknwn.h>

// Passed to the host as an opaque interface until the window is built on it.
struct ICoreWebView2Environment : IUnknown {};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}: IUnknown's three slots, then Invoke.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Environment* environment) = 0;
};
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};

// The runtime's entry point in EmbeddedBrowserWebView.dll, which Microsoft's loader DLL calls:
// (whether the loader checked the environment, the runtime's kind, the user data folder, the
// options or null, the completion handler).
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checked, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
