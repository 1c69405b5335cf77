// Where the settings window goes and what closing `main` does, per window system; the shell's
// handlers on the headless backend, which can play X11 (frame added on mapping) or Wayland.
#include <gtest/gtest.h>

#include "lib/shell/main_window.h"
#include "lib/shell/window_rules.h"
#include "shell_fixture.h"

namespace quillory::shell {
namespace {

using platform::DisplayServer;
using platform::Position;
using platform::Size;
using platform::WindowEventKind;

TEST(WindowRulesTest, SettingsPlacementByWindowSystemAndWhatIsKnown) {
  struct Case {
    DisplayServer display;
    bool main_exists;
    bool settings_framed;
    SettingsPlacement expected;
  } cases[] = {
      {DisplayServer::x11, true, true, SettingsPlacement::centre_now},
      {DisplayServer::x11, true, false, SettingsPlacement::centre_when_shown},
      {DisplayServer::x11, false, true, SettingsPlacement::none},
      {DisplayServer::x11, false, false, SettingsPlacement::none},
      {DisplayServer::none, true, true, SettingsPlacement::centre_now},
      {DisplayServer::wayland, true, true, SettingsPlacement::by_window_system},
      {DisplayServer::wayland, true, false, SettingsPlacement::by_window_system},
      {DisplayServer::wayland, false, false, SettingsPlacement::by_window_system},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings_placement(c.display, c.main_exists, c.settings_framed), c.expected)
        << static_cast<int>(c.display) << " " << c.main_exists << " " << c.settings_framed;
}

TEST(WindowRulesTest, CoverRuleByWindowSystem) {
  const WindowRect main{0, 0, 1000, 800};
  const WindowRect apart{2000, 0, 500, 500};  // Wayland reports no real positions
  const WindowRect over{100, 100, 500, 500};
  struct Case {
    DisplayServer display;
    std::optional<WindowRect> settings, main;
    bool covered;
  } cases[] = {
      {DisplayServer::x11, over, main, true},
      {DisplayServer::x11, apart, main, false},
      {DisplayServer::x11, std::nullopt, main, false},
      {DisplayServer::wayland, apart, main, true},  // transient: on top whenever both are shown
      {DisplayServer::wayland, over, std::nullopt, false},  // main hidden or minimised
      {DisplayServer::wayland, std::nullopt, main, false},
      {DisplayServer::wayland, WindowRect{0, 0, 0, 0}, main, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings_cover_rule(c.display, c.settings, c.main), c.covered)
        << static_cast<int>(c.display) << " " << c.settings.has_value() << c.main.has_value();
  EXPECT_TRUE(keep_in_front_applies(DisplayServer::x11));
  EXPECT_FALSE(keep_in_front_applies(DisplayServer::wayland));
}

using WindowRulesShell = testing::ShellFixture;

TEST_F(WindowRulesShell, ClosingMainHidesWithAShownTrayAndMinimisesWithout) {
  ASSERT_TRUE(start());
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "tray shown" : "no tray shown");
    app_.set_visible("main", true);
    app_.set_minimized("main", false);
    app_.set_tray_shown("main", shown);
    EXPECT_TRUE(app_.fire_window_event("main", WindowEventKind::close_requested));
    auto w = app_.window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->visible, !shown);
    EXPECT_EQ(w->minimized, !shown);
    EXPECT_EQ(scripts().back(),
              "document.documentElement.classList.toggle('settings-covered', false)");
    show_main(app_);
    EXPECT_TRUE(app_.window("main")->visible);
    EXPECT_FALSE(app_.window("main")->minimized);
  }
}

TEST_F(WindowRulesShell, ShowMainBringsBackASettingsWindowHiddenWithTheAppAndMarksThePage) {
  ASSERT_TRUE(start());
  app_.set_geometry("main", {100, 100}, {1440, 922});
  ASSERT_TRUE(open_settings_window(app_));
  ASSERT_TRUE(state()->settings_covering.load());
  // "隐藏Quillory": every window hidden by the platform, the page keeps its mark meanwhile.
  app_.set_visible("main", false);
  app_.set_visible("settings", false);
  show_main(app_);
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_TRUE(app_.window("settings")->visible);
  EXPECT_TRUE(app_.window("settings")->focused) << "settings comes back in front";
  EXPECT_TRUE(state()->settings_covering.load());
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', true)");

  // Settings moved off main before the hide: it comes back unmarked.
  app_.set_geometry("settings", {3000, 100}, {560, 820});
  app_.set_visible("main", false);
  app_.set_visible("settings", false);
  show_main(app_);
  EXPECT_TRUE(app_.window("settings")->visible);
  EXPECT_FALSE(state()->settings_covering.load());
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', false)");
}

TEST_F(WindowRulesShell, OnX11ANewSettingsWindowIsCentredOnceItsFrameIsKnown) {
  app_.set_display_server(DisplayServer::x11);
  ASSERT_TRUE(start());
  app_.set_geometry("main", {100, 100}, {1440, 922});
  app_.set_new_windows_framed(false);
  ASSERT_TRUE(open_settings_window(app_));
  EXPECT_TRUE(app_.requests("set_outer_position").empty()) << "no move before the frame";
  // Mapped: the window manager's frame makes the outer size 560 x 842.
  app_.set_geometry("settings", {0, 0}, {560, 842});
  app_.set_framed("settings", true);
  app_.fire_window_event("settings", WindowEventKind::shown);
  EXPECT_EQ(app_.window("settings")->position, (Position{540, 140}));
  // Only the first mapping places it; shown again later it stays where the user put it.
  app_.set_geometry("settings", {7, 7}, {560, 842});
  app_.fire_window_event("settings", WindowEventKind::shown);
  EXPECT_EQ(app_.window("settings")->position, (Position{7, 7}));
}

TEST_F(WindowRulesShell, OnWaylandSettingsIsTransientForMainAndCoversItWhileBothAreShown) {
  app_.set_display_server(DisplayServer::wayland);
  ASSERT_TRUE(start());
  ASSERT_TRUE(open_settings_window(app_));
  auto w = app_.window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.transient_for, "main");
  EXPECT_TRUE(app_.requests("set_outer_position").empty()) << "Wayland has no positions";
  EXPECT_TRUE(settings_covers_main(app_));
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', true)");
  app_.set_minimized("main", true);
  EXPECT_FALSE(settings_covers_main(app_));
  app_.set_minimized("main", false);
  // Focusing main must not pull the focus back to settings: the compositor keeps it on top.
  auto focus_before = app_.requests("focus").size();
  settings_keep_in_front(app_);
  EXPECT_EQ(app_.requests("focus").size(), focus_before);
}

}  // namespace
}  // namespace quillory::shell
