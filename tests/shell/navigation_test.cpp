#include "shell/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/page_serving.hpp"

namespace {

constexpr const char* kOrigin = "zorv://localhost";

const char* verdict_name(NavigationVerdict verdict) {
  switch (verdict) {
    case NavigationVerdict::kAllow:
      return "allow";
    case NavigationVerdict::kBlock:
      return "block";
    case NavigationVerdict::kOpenInDefaultHandler:
      return "open in the default handler";
  }
  return "?";
}

}  // namespace

// Both backends follow this one table: the page stays on its own origin; what the user asked to
// see elsewhere, and every new window, goes to the default handler under the URL opener's rule.
TEST(Navigation, StaysOnTheOwnOriginAndSendsWhatTheUserWantedElsewhereToTheDefaultHandler) {
  using enum NavigationVerdict;
  struct Case {
    const char* address;
    bool new_window;
    bool user_started;
    NavigationVerdict verdict;
  };
  for (auto [address, new_window, user_started, verdict] : {
           // The program's own pages load in the view, whoever asked; never in a new window.
           Case{"zorv://localhost/index.html", false, false, kAllow},
           Case{"zorv://localhost/index.html?x#y", false, true, kAllow},
           Case{"zorv://localhost", false, false, kAllow},
           Case{"zorv://localhost/index.html", true, true, kBlock},
           // Not the own origin, though it starts alike (and no scheme the opener takes).
           Case{"zorv://localhost.example.com/", false, true, kBlock},
           Case{"zorv://localhostx/", false, false, kBlock},
           // A link or a form the user followed: to the default handler; a script's: nowhere.
           Case{"https://example.com/followed", false, true, kOpenInDefaultHandler},
           Case{"https://example.com/by-script", false, false, kBlock},
           Case{"mailto:someone@example.com", false, true, kOpenInDefaultHandler},
           // New windows (target "_blank", window.open) go to the default handler either way.
           Case{"https://example.com/new", true, false, kOpenInDefaultHandler},
           Case{"tel:004912345", true, true, kOpenInDefaultHandler},
           // What the URL opener's rule refuses is never opened.
           Case{"file:///etc/passwd", false, true, kBlock},
           Case{"file:///etc/hostname", true, true, kBlock},
           Case{"ftp://example.com/file", true, false, kBlock},
           Case{"javascript:alert(1)", true, true, kBlock},
           Case{"about:blank", false, false, kBlock},
           Case{"", true, true, kBlock},
       }) {
    EXPECT_STREQ(verdict_name(decide_navigation({address, new_window, user_started}, kOrigin)),
                 verdict_name(verdict))
        << address << (new_window ? " (new window)" : "") << (user_started ? " (user)" : "");
  }
}

TEST(PageResponse, ServesPageFilesWithTheirTypeAndPolicyAndAnswers404OtherPaths) {
  struct Case {
    const char* path;
    int status;
    const char* content_type;
  };
  for (auto [path, status, content_type] : {
           Case{"/index.html", 200, "text/html; charset=utf-8"},
           Case{"", 200, "text/html; charset=utf-8"}, Case{"/", 200, "text/html; charset=utf-8"},
           Case{"/?from=start#top", 200, "text/html; charset=utf-8"},
           Case{"/app.js?v=2", 200, "text/javascript; charset=utf-8"},
           Case{"/style.css", 200, "text/css; charset=utf-8"},
           Case{"/missing.html", 404, "text/plain; charset=utf-8"},
           Case{"/../index.html", 404, "text/plain; charset=utf-8"},
           Case{"/window-icon", 404, "text/plain; charset=utf-8"},  // embedded, but no page file
       }) {
    PageResponse response = page_response(path);
    EXPECT_EQ(response.status, status) << path;
    EXPECT_EQ(response.reason, status == 200 ? "OK" : "Not Found") << path;
    ASSERT_EQ(response.headers.size(), 2u) << path;
    EXPECT_EQ(response.headers[0].first, "Content-Type") << path;
    EXPECT_EQ(response.headers[0].second, content_type) << path;
    EXPECT_EQ(response.headers[1].first, "Content-Security-Policy") << path;
    EXPECT_EQ(response.headers[1].second.rfind("default-src 'self';", 0), 0u) << path;
    if (status == 404)
      EXPECT_EQ(response.body, "Not Found") << path;
    else
      EXPECT_FALSE(response.body.empty()) << path;
  }
}
