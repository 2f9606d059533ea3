#pragma once
// Whether the Evergreen WebView2 runtime is installed, by the rule Microsoft documents for it. The
// program and the installer's setup helper are both built from this one definition, so they never
// disagree about it.
#include <string>
#include <vector>

enum class WebView2Scope { machine, user };

// One registration of the runtime by Microsoft's updater, under the runtime's client key, whose
// files are there.
struct WebView2Install {
  WebView2Scope scope;
  std::wstring version;   // "pv"
  std::wstring location;  // "location": the folder holding <version>\ (its subfolder)
  // <location>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll, what the program loads
  std::wstring client_dll;
  bool operator==(const WebView2Install&) const = default;
};

// The runtime's registrations in the order they count: the client key
// Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} under HKLM in the
// registry's 32-bit view, then under HKCU. A missing or empty "pv", or "0.0.0.0" (left behind by an
// uninstalled runtime), is no registration; nor is one without its "location" or whose client DLL
// is missing there (a runtime removed with its key left behind): what counts is what the program
// can start. With machine_only, only the machine-wide one is looked at (what every user of a
// per-machine install can use). Empty: no runtime installed.
std::vector<WebView2Install> installed_webview2(bool machine_only);
