/*
 * Checks where the settings window is placed over the main window, when it counts as covering it,
 * and what opening it does. The first two tests feed tables of rectangles to plain geometry
 * functions and need no app. The others start a headless app whose main window has a known
 * position and size, call the product's functions on it, and read back the window state, the
 * scripts sent to the page and the recorded requests. The fixture waits for the set-up to end
 * before it sets that geometry, because the main window must exist by then.
 */
#include <gtest/gtest.h>

#include "lib/config/app_config.h"
#include "lib/shell/settings_window.h"
#include "platform/headless/headless_app.h"

namespace quillory::shell {
namespace {

using platform::HeadlessApp;
using platform::Position;
using platform::Size;

TEST(SettingsPlacementTest, CentredOverMain) {
  struct Case {
    Position main_pos;
    Size main_size;
    Size settings;
    Position expected;
  } cases[] = {
      {{100, 100}, {1440, 922}, {560, 842}, {540, 140}},
      {{0, 0}, {500, 400}, {560, 842}, {-30, -221}},   // larger: extends past both edges
      {{-50, 10}, {101, 101}, {100, 100}, {-50, 10}},  // (101-100)/2 truncates to 0
  };
  // Half the difference in size is added to main's position. In the first row x is 100 + (1440 -
  // 560) / 2 = 540 and y is 100 + (922 - 842) / 2 = 140; in the second the differences are
  // negative, giving -30 and -221.
  for (const auto& c : cases) {
    auto p = centred_over(c.main_pos, c.main_size, c.settings);
    EXPECT_EQ(p, c.expected) << c.main_pos.x << "," << c.main_pos.y;
  }
}

TEST(SettingsCoverTest, OverlapRule) {
  // Edges that merely touch share no area, and a rectangle without width covers nothing. Main ends
  // at 1000 and 800, so a corner at 999, 799 still overlaps by one pixel.
  WindowRect main{0, 0, 1000, 800};
  struct Case {
    WindowRect settings;
    bool overlaps;
  } cases[] = {
      {{100, 100, 200, 200}, true},       {{1000, 0, 200, 200}, false},  // touches the right edge
      {{-200, 0, 200, 200}, false},  // right edge equals main's left edge
      {{0, 800, 200, 200}, false},   // touches the bottom edge
      {{999, 799, 10, 10}, true},         {{100, 100, 0, 200}, false},  // zero width
      {{2147483000, 0, 4000, 10}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rects_overlap(c.settings, main), c.overlaps) << c.settings.x << "," << c.settings.y;
  // 2147483000 + 4000 is past the largest 32-bit int, 2147483647. A wrapped edge would be negative
  // and lose the overlap with the window at 2147483600.
  WindowRect far{2147483000, 0, 4000, 10};  // right edge saturates instead of wrapping
  EXPECT_TRUE(rects_overlap(WindowRect{2147483600, 0, 10, 10}, far));
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.start({}, {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    app_.set_geometry("main", {100, 100}, {1440, 922});
  }
  HeadlessApp app_;
};

TEST_F(SettingsWindowTest, OpensCentredAndMarksTheMainPage) {
  ASSERT_TRUE(open_settings_window(app_));
  auto w = app_.window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.title, "设置");
  EXPECT_EQ(w->url, "quillory://localhost/settings.html");
  // The headless window's outer size is its inner size (560 x 820).
  EXPECT_EQ(w->position, (Position{100 + (1440 - 560) / 2, 100 + (922 - 820) / 2}));
  EXPECT_EQ(app_.window("main")->scripts.back(),
            "document.documentElement.classList.toggle('settings-covered', true)");
}

TEST_F(SettingsWindowTest, MinimizedOrHiddenMainIsNeverCovered) {
  ASSERT_TRUE(open_settings_window(app_));
  EXPECT_TRUE(settings_covers_main(app_));
  app_.set_minimized("main", true);
  EXPECT_FALSE(settings_covers_main(app_));
  app_.set_minimized("main", false);
  app_.set_visible("main", false);
  EXPECT_FALSE(settings_covers_main(app_));
}

TEST_F(SettingsWindowTest, SecondOpenDoesNotMoveItButFocusesAgainLater) {
  ASSERT_TRUE(open_settings_window(app_));
  app_.set_geometry("settings", {5, 5}, {560, 820});
  app_.set_minimized("settings", true);
  // Opening has already asked for focus once or more, so the checks count from here.
  auto focus_before = app_.requests("focus").size();
  ASSERT_TRUE(open_settings_window(app_));
  EXPECT_EQ(app_.window("settings")->position, (Position{5, 5}));
  EXPECT_FALSE(app_.window("settings")->minimized);
  EXPECT_EQ(app_.requests("focus").size(), focus_before + 1);
  // Polls for about 200 x 10 ms = 2 s at most, since the second focus request comes some time
  // after the call has returned.
  for (int i = 0; i < 200 && app_.requests("focus").size() < focus_before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(app_.requests("focus").size(), focus_before + 2);  // the delayed focus
}

TEST_F(SettingsWindowTest, RefusedCreationReturnsTheError) {
  // The headless app turns down creating this one window with the given text, which must reach the
  // caller unchanged.
  app_.refuse("create_window", "settings", "no more windows");
  auto result = open_settings_window(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no more windows");
}

}  // namespace
}  // namespace quillory::shell
