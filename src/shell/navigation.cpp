/*
 * Judges each navigation by its address and how it began, then either lets the web view proceed,
 * hands the address to the given opener, or drops it.
 */
#include "shell/navigation.hpp"

#include "shell/page_serving.hpp"
#include "shell/permissions.hpp"

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin) {
  bool own = is_own_page(request.address, origin);
  // No second window of the program: its bridge would answer whatever it showed.
  if (!request.new_window && own) return NavigationVerdict::kAllow;
  bool wanted = request.new_window || request.user_started;
  // An own address that gets here asked for a new window and is blocked, as is a move elsewhere
  // that a script began in the same window.
  if (!own && wanted && opener_accepts(request.address))
    return NavigationVerdict::kOpenInDefaultHandler;
  return NavigationVerdict::kBlock;
}

bool follow_navigation(const NavigationRequest& request, std::string_view origin,
                       const std::function<void(const std::string&)>& open_in_default_handler) {
  NavigationVerdict verdict = decide_navigation(request, origin);
  if (verdict == NavigationVerdict::kOpenInDefaultHandler) open_in_default_handler(request.address);
  return verdict == NavigationVerdict::kAllow;
}
