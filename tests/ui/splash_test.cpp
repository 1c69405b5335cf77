// The configured window: the splash page loads from the app's scheme and paints; page loads are
// reported with their URLs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "harness.h"
#include "test_server.h"

namespace quillory::platform::gtk::testing {
namespace {

// Checks the main window from outside: its pixels, its GTK properties and the load events the
// harness records for it. The tests share one harness and one window, so what one leaves behind is
// what the next one finds; the size and the splash page are therefore put back at the end. Loads,
// painting and resizing finish in their own time, so results are polled for.
constexpr const char* kSplashUrl = "quillory://localhost/index.html";
// Packed as red, green, blue from the high byte down, the same three bytes the look test expects
// as the view's background.
constexpr std::uint32_t kPaper = 0xefe6d6;
constexpr std::uint32_t kBrandOrange = 0xdf5f2f;

// Reads the recording afresh and returns its events in order, so a polling caller must call it
// again each time round.
std::vector<std::pair<LoadPhase, std::string>> loads_of(const std::string& label) {
  std::vector<std::pair<LoadPhase, std::string>> out;
  for (const auto& load : Harness::get().recorded().loads)
    if (load.label == label) out.emplace_back(load.phase, load.url);
  return out;
}

TEST(Splash, TheMainWindowLoadsAndPaintsTheSplashPage) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_loaded("main", kSplashUrl)) << "the splash page never finished loading";
  auto loads = loads_of("main");
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[0], std::make_pair(LoadPhase::started, std::string(kSplashUrl)));

  // Painted: the brand mark's orange and the paper colour, not a blank view.
  Shot shot;
  // A finished load does not mean that pixels are on screen yet. The shot lives outside the lambda
  // so that the paper check below measures the very capture that passed here.
  ASSERT_TRUE(eventually([&] {
    shot = capture_window("main");
    return shot.count(kBrandOrange) > 1000;
  })) << "the splash never painted its brand mark";
  capture_window("main", artifacts_dir() + "/splash-window.png");
  EXPECT_TRUE(save_screen(artifacts_dir() + "/splash-screen.png"));
  // Paper must cover more than half the picture; for a capture of 1440 by 900 that is over 648,000
  // pixels.
  EXPECT_GT(shot.count(kPaper, 3), shot.width * shot.height / 2);
}

TEST(Splash, TheMainWindowHasTheConfiguredLook) {
  GtkApp& app = Harness::get().app();
  struct Look {
    std::string title;
    int width = 0, height = 0;
    GdkRGBA background{};
    bool has_icon = false;
  };
  // GTK may be used from its main thread only, so everything is read there in one go and copied
  // into a plain struct. The title is copied too, since GTK owns the string it returns.
  Look look = main_call([&] {
    Look l;
    GtkWindow* w = app.gtk_window("main");
    l.title = gtk_window_get_title(w);
    gtk_window_get_size(w, &l.width, &l.height);
    webkit_web_view_get_background_color(app.web_view("main"), &l.background);
    l.has_icon = gtk_window_get_icon(w) != nullptr;
    return l;
  });
  EXPECT_EQ(look.title, "Quillory");
  EXPECT_EQ(look.width, 1440);
  EXPECT_EQ(look.height, 900);
  // Channels are fractions from 0 to 1. Adding 0.5 rounds to the nearest byte; 0xef is 239, and a
  // product of 238.9999 would otherwise be cut to 238.
  EXPECT_EQ(static_cast<int>(look.background.red * 255 + 0.5), 0xef);
  EXPECT_EQ(static_cast<int>(look.background.green * 255 + 0.5), 0xe6);
  EXPECT_EQ(static_cast<int>(look.background.blue * 255 + 0.5), 0xd6);
  EXPECT_TRUE(look.has_icon);

  // It does not shrink below the minimum size.
  main_call([&] { gtk_window_resize(app.gtk_window("main"), 600, 400); });
  // The resize takes effect later, and both sides of the 600 by 400 request must end at the
  // minimum, 1080 by 700.
  ASSERT_TRUE(eventually([&] {
    return main_call([&] {
      int w = 0, h = 0;
      gtk_window_get_size(app.gtk_window("main"), &w, &h);
      return w == 1080 && h == 700;
    });
  }));
  main_call([&] { gtk_window_resize(app.gtk_window("main"), 1440, 900); });
}

TEST(PageLoad, EveryLoadIsReportedWithItsUrlWhenItStartsAndFinishes) {
  auto& h = Harness::get();
  GtkApp& app = h.app();
  // Let the start-up load of the splash page end first, so its events don't interleave.
  ASSERT_TRUE(eventually([&] {
    auto loads = loads_of("main");
    return !loads.empty() && loads.back().first == LoadPhase::finished;
  }));
  TestServer server;
  // The server gets this one route; the missing page below is still expected to report a start and
  // a finish, with its query string kept.
  server.route("/page", "<!doctype html><title>p</title><p>page</p>");
  struct Case {
    std::string url;
  } cases[] = {
      {server.url("/page")},
      {server.url("/missing?x=1")},
      {"quillory://localhost/settings.html"},
      {kSplashUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The count doubles as the index of the next event: with 2 recorded, loads[2] must be this
    // navigation's start. It has to be taken before navigate().
    std::size_t before = loads_of("main").size();
    ASSERT_TRUE(app.navigate("main", c.url));
    ASSERT_TRUE(eventually([&] {
      auto loads = loads_of("main");
      return loads.size() >= before + 2 && loads.back().first == LoadPhase::finished;
    }));
    auto loads = loads_of("main");
    EXPECT_EQ(loads[before], std::make_pair(LoadPhase::started, c.url));
    EXPECT_EQ(loads.back(), std::make_pair(LoadPhase::finished, c.url));
  }
  // An embedded page given by name is the page on the app's scheme.
  std::size_t before = loads_of("main").size();
  ASSERT_TRUE(app.navigate("main", "index.html"));
  ASSERT_TRUE(eventually([&] { return loads_of("main").size() >= before + 2; }));
  EXPECT_EQ(loads_of("main").back().second, kSplashUrl);

  // An address with an unclosed bracket and an unknown window label are both refused through the
  // return value.
  EXPECT_FALSE(app.navigate("main", "http://[::1"));
  EXPECT_FALSE(app.navigate("nope", kSplashUrl));
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
