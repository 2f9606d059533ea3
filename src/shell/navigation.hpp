#pragma once
// Where the web view may go. The page never leaves the program's own origin; an address
// elsewhere that the user asked for, or that a new window (window.open, a link with the target
// "_blank") would show, goes to the user's default handler if the URL opener's rule accepts it.
#include <functional>
#include <string>
#include <string_view>

// A navigation as a backend saw it, before the web view follows it.
struct NavigationRequest {
  std::string address;
  bool new_window = false;    // window.open, or a link whose target is another window
  bool user_started = false;  // by the user's click or key, not by a script alone
};

enum class NavigationVerdict {
  kAllow,                 // the web view follows it
  kBlock,                 // the web view stays where it is
  kOpenInDefaultHandler,  // the web view stays; the address goes to the user's default handler
};

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin);

// Applies the verdict: true when the web view follows the navigation; `open_in_default_handler`
// gets the address when it goes there.
bool follow_navigation(const NavigationRequest& request, std::string_view origin,
                       const std::function<void(const std::string&)>& open_in_default_handler);
