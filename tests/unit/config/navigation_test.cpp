// Where each window's top page may go, and which pages hear events.
#include <gtest/gtest.h>

#include "lib/config/security.h"

namespace quillory::config {
namespace {

using platform::NavigationVerdict;
constexpr NavigationVerdict kLoad = NavigationVerdict::load;
constexpr NavigationVerdict kBrowser = NavigationVerdict::browser;
constexpr NavigationVerdict kRefuse = NavigationVerdict::refuse;
// An origin alone, without a path or trailing slash; the embedded pages' addresses are this text
// followed by their path.
constexpr std::string_view kEmbedded = "quillory://localhost";

TEST(NavigationPolicy, OriginTimesWindowGivesLoadBrowserOrRefuse) {
  // One row holds the verdict for both windows. The pages of the running service load in main but
  // go to the browser from settings. Other http and https addresses go to the browser from either,
  // and the remaining schemes, the empty address and a foreign host under the app's own scheme are
  // refused.
  struct Case {
    const char* url;
    NavigationVerdict main, settings;
  } cases[] = {
      {"quillory://localhost/index.html", kLoad, kLoad},
      {"quillory://localhost/settings.html?x=1#y", kLoad, kLoad},
      {"http://127.0.0.1:5173/?desktop=1", kLoad, kBrowser},
      {"http://localhost:5173/jobs", kLoad, kBrowser},
      // Another port, scheme or host than the running service.
      {"http://127.0.0.1:5174/", kBrowser, kBrowser},
      {"http://127.0.0.1/", kBrowser, kBrowser},
      {"https://127.0.0.1:5173/", kBrowser, kBrowser},
      {"http://192.168.1.20:5173/", kBrowser, kBrowser},
      {"http://127.0.0.2:5173/", kBrowser, kBrowser},
      {"http://localhost.example.com:5173/", kBrowser, kBrowser},
      {"https://example.com/help", kBrowser, kBrowser},
      {"quillory://elsewhere/index.html", kRefuse, kRefuse},
      {"file:///etc/passwd", kRefuse, kRefuse},
      {"data:text/html,<p>hi", kRefuse, kRefuse},
      {"about:blank", kRefuse, kRefuse},
      {"javascript:alert(1)", kRefuse, kRefuse},
      {"mailto:someone@example.com", kRefuse, kRefuse},
      {"ftp://example.com/", kRefuse, kRefuse},
      {"", kRefuse, kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // 5173 is the running service's port. It has to match exactly for main to load the page: 5174,
    // or no port at all, ends in the browser.
    EXPECT_EQ(navigation_verdict("main", c.url, kEmbedded, 5173, false), c.main);
    EXPECT_EQ(navigation_verdict("settings", c.url, kEmbedded, 5173, false), c.settings);
    // Before any service runs, main shows only the embedded pages.
    auto before = c.main == kLoad && c.settings != kLoad ? kBrowser : c.main;
    EXPECT_EQ(navigation_verdict("main", c.url, kEmbedded, 0, false), before);
    // A window of any other label is the settings window's case at most.
    EXPECT_EQ(navigation_verdict("other", c.url, kEmbedded, 5173, false),
              c.settings == kLoad ? kRefuse : c.settings);
  }
}

TEST(NavigationPolicy, NewWindowsNeverOpenHttpGoesToTheBrowser) {
  // With the last argument true the address is asked for as a new window, and load is no longer a
  // possible answer in these rows. Even the embedded index page is refused, and the service's own
  // page goes to the browser from both windows.
  struct Case {
    const char* url;
    NavigationVerdict verdict;
  } cases[] = {
      {"https://example.com/", kBrowser},
      {"http://127.0.0.1:5173/", kBrowser},
      {"quillory://localhost/index.html", kRefuse},
      {"file:///etc/passwd", kRefuse},
      {"about:blank", kRefuse},
  };
  for (const auto& c : cases)
    for (const char* label : {"main", "settings"})
      EXPECT_EQ(navigation_verdict(label, c.url, kEmbedded, 5173, true), c.verdict)
          << c.url << " in " << label;
}

TEST(EventsPolicy, OnlyPagesThatMayCallCommandsHearEvents) {
  struct Case {
    const char* label;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"main", "quillory://localhost", true},       {"settings", "quillory://localhost", true},
      {"main", "http://127.0.0.1:5173", true},      {"main", "http://localhost:9", true},
      {"settings", "http://127.0.0.1:5173", false}, {"main", "http://192.168.1.20:5173", false},
      {"main", "https://127.0.0.1:5173", false},    {"main", "", false},
      {"other", "quillory://localhost", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(events_allowed(c.label, c.origin, kEmbedded), c.allowed)
        << c.label << " " << c.origin;
}

}  // namespace
}  // namespace quillory::config
