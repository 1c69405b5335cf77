// Where the settings window goes and what closing `main` does, per window system; the shell's
// handlers on the headless backend, which can play X11 (frame added on mapping) or Wayland.
#include <gtest/gtest.h>

#include "lib/shell/main_window.h"
#include "lib/shell/settings_window.h"
#include "lib/shell/window_rules.h"
#include "shell_fixture.h"

namespace quillory::shell {
namespace {

using platform::DisplayServer;
using platform::Position;
using platform::Size;
using platform::WindowEventKind;

// The window system is asked first: Wayland places the window itself, with or without main.
// Elsewhere a missing main means no placement, and then a known frame decides between centring now
// and centring once the window is shown. DisplayServer::none with a frame is treated like X11.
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
  // An empty optional stands for a window that is not on screen. X11 needs both rectangles and an
  // overlap; Wayland needs both and a settings window with a real size, since the rectangle 0, 0,
  // 0, 0 does not cover.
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
  // On Wayland the compositor keeps a transient window on top, so the shell has nothing to do
  // there.
  EXPECT_TRUE(keep_in_front_applies(DisplayServer::x11));
  EXPECT_FALSE(keep_in_front_applies(DisplayServer::wayland));
}

using WindowRulesShell = testing::ShellFixture;

TEST(WindowRulesTest, FitInWorkAreaKeepsTheWidthShrinksTheHeightAndKeepsTheTitleBarOnScreen) {
  using platform::WorkArea;
  // The height is cut to the area, then the position is moved inside it. A bottom at 500 + 600 =
  // 1100 on a height of 800 moves y to 200; a right edge at 1000 + 560 = 1560 on 1280 moves x to
  // 720. On the monitor left of the origin the right edge is 0, so x becomes -560. When the window
  // is wider than the area, its left edge wins. An area of zero size means unknown and changes
  // nothing.
  struct Case {
    const char* name;
    WindowRect window;
    WorkArea area;
    WindowRect expected;
  } cases[] = {
      {"fits: untouched", {100, 100, 560, 600}, {0, 0, 1920, 1200}, {100, 100, 560, 600}},
      {"820 tall on 800: shortened, top at the edge",
       {360, -10, 560, 820},
       {0, 0, 1280, 800},
       {360, 0, 560, 800}},
      {"below a 24 px top panel", {360, 10, 560, 700}, {0, 24, 1280, 776}, {360, 24, 560, 700}},
      {"bottom past the area: moved up",
       {100, 500, 560, 600},
       {0, 0, 1280, 800},
       {100, 200, 560, 600}},
      {"right edge past: moved left", {1000, 0, 560, 600}, {0, 0, 1280, 800}, {720, 0, 560, 600}},
      {"left edge past: moved right", {-50, 0, 560, 600}, {0, 0, 1280, 800}, {0, 0, 560, 600}},
      {"wider than the area: width kept, left edge on it",
       {-100, 0, 1400, 600},
       {0, 0, 1280, 800},
       {0, 0, 1400, 600}},
      {"second monitor to the right",
       {2000, -30, 560, 820},
       {1920, 0, 1280, 800},
       {2000, 0, 560, 800}},
      {"monitor left of the origin",
       {-100, 100, 560, 600},
       {-1280, 0, 1280, 800},
       {-560, 100, 560, 600}},
      {"no area known: untouched", {5, -40, 560, 820}, {0, 0, 0, 0}, {5, -40, 560, 820}},
  };
  for (const auto& c : cases) {
    // Compared field by field, so that a failure names the edge or size that is wrong.
    WindowRect got = fit_in_work_area(c.window, c.area);
    EXPECT_EQ(got.x, c.expected.x) << c.name;
    EXPECT_EQ(got.y, c.expected.y) << c.name;
    EXPECT_EQ(got.width, c.expected.width) << c.name;
    EXPECT_EQ(got.height, c.expected.height) << c.name;
  }
}

TEST_F(WindowRulesShell, OnALowScreenTheSettingsWindowIsShortenedToTheWorkArea) {
  ASSERT_TRUE(start());
  // 1280 x 800 with a 24 px top panel; `main` fills it.
  app_.set_work_area(platform::WorkArea{0, 24, 1280, 776});
  // The area ends at 24 + 776 = 800, the bottom of the screen. A settings window of the usual 820
  // is taller than that.
  app_.set_geometry("main", {0, 24}, {1280, 776});
  ASSERT_TRUE(open_settings_window(app_));
  auto w = app_.window("settings");
  ASSERT_TRUE(w);
  // The height of 820 is cut to 776. Across, (1280 - 560) / 2 gives 360; down, the shortened
  // window fills the area, so it starts at the area's top, 24.
  EXPECT_EQ(w->size, (Size{560, 776})) << "the width is kept, the height fits";
  EXPECT_EQ(w->position, (Position{360, 24})) << "centred across, title bar below the panel";
}

TEST_F(WindowRulesShell, OnWaylandOnlyTheHeightIsFitted) {
  // Set before start(), so that the shell's start-up already sees Wayland.
  app_.set_display_server(DisplayServer::wayland);
  ASSERT_TRUE(start());
  app_.set_work_area(platform::WorkArea{0, 0, 1280, 700});
  ASSERT_TRUE(open_settings_window(app_));
  // The height goes from 820 to 700 by a change of size alone; the next check shows that no move
  // was asked for.
  EXPECT_EQ(app_.window("settings")->size, (Size{560, 700}));
  EXPECT_TRUE(app_.requests("set_outer_position").empty()) << "Wayland has no positions";
}

// A shown tray is a way back to the window, so main is hidden. Without a tray it is minimised,
// unless the window system ignores that request; then hiding is what remains.
TEST(WindowRulesTest, CloseActionByTrayAndWhetherMinimisingIsHonoured) {
  struct Case {
    bool tray_shown;
    bool minimize_honoured;
    CloseAction expected;
  } cases[] = {
      {true, true, CloseAction::hide},
      {true, false, CloseAction::hide},
      {false, true, CloseAction::minimize},
      {false, false, CloseAction::hide},  // sway: the window would simply stay
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_close_action(c.tray_shown, c.minimize_honoured), c.expected)
        << c.tray_shown << " " << c.minimize_honoured;
}

TEST_F(WindowRulesShell, WhereMinimisingIsIgnoredClosingMainHidesItAndASecondLaunchShowsIt) {
  ASSERT_TRUE(start());
  // With no tray and no minimising, both usual ways out are closed and the shell falls back to
  // hiding.
  app_.set_tray_shown("main", false);
  app_.set_minimize_honoured(false);
  app_.set_visible("main", true);
  EXPECT_TRUE(app_.fire_window_event("main", WindowEventKind::close_requested));
  EXPECT_FALSE(app_.window("main")->visible);
  EXPECT_FALSE(app_.window("main")->minimized);
  // No tray icon is left to click, so a second launch has to bring the hidden window back.
  app_.fire_reopen();
  EXPECT_TRUE(app_.window("main")->visible);
}

TEST_F(WindowRulesShell, WhenTheTrayGoesAHiddenMainComesBackAndAShownOneStaysAsItIs) {
  ASSERT_TRUE(start());
  // A hidden main depends on the tray icon to be shown again. When the tray goes, it would be out
  // of reach unless the shell shows it.
  app_.set_visible("main", false);
  app_.fire_tray_gone();
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_FALSE(app_.window("main")->minimized);

  // Shown (even minimised to a task bar): left where the user put it.
  app_.set_minimized("main", true);
  // The window is minimised but still counts as visible. An unchanged number of show requests
  // proves that the handler left it alone, which its state by itself would not.
  const auto shows = app_.requests("show").size();
  app_.fire_tray_gone();
  EXPECT_EQ(app_.requests("show").size(), shows);
  EXPECT_TRUE(app_.window("main")->minimized);
}

TEST_F(WindowRulesShell, ClosingMainHidesWithAShownTrayAndMinimisesWithout) {
  ASSERT_TRUE(start());
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "tray shown" : "no tray shown");
    // Both flags are set afresh, so that the second round does not depend on how the first one
    // ended.
    app_.set_visible("main", true);
    app_.set_minimized("main", false);
    app_.set_tray_shown("main", shown);
    EXPECT_TRUE(app_.fire_window_event("main", WindowEventKind::close_requested));
    auto w = app_.window("main");
    ASSERT_TRUE(w);
    // Both flags are the opposite of the tray: with a tray the window is hidden and not minimised,
    // without one it is minimised and still counts as visible.
    EXPECT_EQ(w->visible, !shown);
    EXPECT_EQ(w->minimized, !shown);
    // Closing main clears the mark on its page, so that it does not come back looking covered.
    EXPECT_EQ(scripts().back(),
              "document.documentElement.classList.toggle('settings-covered', false)");
    // One call must undo either way of closing, the hiding and the minimising.
    show_main(app_);
    EXPECT_TRUE(app_.window("main")->visible);
    EXPECT_FALSE(app_.window("main")->minimized);
  }
}

TEST_F(WindowRulesShell, ShowMainBringsBackASettingsWindowHiddenWithTheAppAndMarksThePage) {
  ASSERT_TRUE(start());
  app_.set_geometry("main", {100, 100}, {1440, 922});
  ASSERT_TRUE(open_settings_window(app_));
  // The flag belongs to the app's main thread, so it is read there through on_main instead of from
  // the test's thread.
  ASSERT_TRUE(app_.on_main([&] { return state()->settings_covering; }));
  // "隐藏Quillory": every window hidden by the platform, the page keeps its mark meanwhile.
  app_.set_visible("main", false);
  app_.set_visible("settings", false);
  show_main(app_);
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_TRUE(app_.window("settings")->visible);
  EXPECT_TRUE(app_.window("settings")->focused) << "settings comes back in front";
  EXPECT_TRUE(app_.on_main([&] { return state()->settings_covering; }));
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', true)");

  // Settings moved off main before the hide: it comes back unmarked.
  app_.set_geometry("settings", {3000, 100}, {560, 820});
  app_.set_visible("main", false);
  app_.set_visible("settings", false);
  show_main(app_);
  EXPECT_TRUE(app_.window("settings")->visible);
  EXPECT_FALSE(app_.on_main([&] { return state()->settings_covering; }));
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', false)");
}

TEST_F(WindowRulesShell, OnX11ANewSettingsWindowIsCentredOnceItsFrameIsKnown) {
  app_.set_display_server(DisplayServer::x11);
  ASSERT_TRUE(start());
  app_.set_geometry("main", {100, 100}, {1440, 922});
  // The next window is created without a frame. Its outer size is then not final, and centring has
  // to wait until it is shown.
  app_.set_new_windows_framed(false);
  ASSERT_TRUE(open_settings_window(app_));
  EXPECT_TRUE(app_.requests("set_outer_position").empty()) << "no move before the frame";
  // Mapped: the window manager's frame makes the outer size 560 x 842.
  app_.set_geometry("settings", {0, 0}, {560, 842});
  // Size and frame are set before the shown event, because the handler centres by what it finds
  // then: x is 100 + (1440 - 560) / 2 = 540 and y is 100 + (922 - 842) / 2 = 140.
  app_.set_framed("settings", true);
  app_.fire_window_event("settings", WindowEventKind::shown);
  EXPECT_EQ(app_.window("settings")->position, (Position{540, 140}));
  // Only the first mapping places it; shown again later it stays where the user put it.
  app_.set_geometry("settings", {7, 7}, {560, 842});
  app_.fire_window_event("settings", WindowEventKind::shown);
  EXPECT_EQ(app_.window("settings")->position, (Position{7, 7}));
}

// xfwm4 now and then publishes the frame (_NET_FRAME_EXTENTS) only after mapping: the window
// was centred by its bare size and is centred again once the frame is known; later frame changes
// leave a window the user has moved where it is.
TEST_F(WindowRulesShell, OnX11AFrameThatArrivesAfterMappingCentresTheWindowAgainOnce) {
  app_.set_display_server(DisplayServer::x11);
  ASSERT_TRUE(start());
  app_.set_geometry("main", {100, 100}, {1440, 922});
  app_.set_new_windows_framed(false);
  ASSERT_TRUE(open_settings_window(app_));
  app_.set_framed("settings", true);
  // The window counts as framed, but its size does not include the frame yet. It is centred by
  // what is known: y is 100 + (922 - 820) / 2 = 151.
  app_.fire_window_event("settings", WindowEventKind::shown);  // still the bare 560 x 820
  EXPECT_EQ(app_.window("settings")->position, (Position{540, 151}));
  app_.set_geometry("settings", {540, 151}, {570, 854});  // the frame: 5 px sides, 34 px top
  app_.fire_window_event("settings", WindowEventKind::frame_changed);
  // The frame adds 2 x 5 to the width and 34 to the height, giving 570 x 854. Centring again gives
  // x = 100 + (1440 - 570) / 2 = 535 and y = 100 + (922 - 854) / 2 = 134.
  EXPECT_EQ(app_.window("settings")->position, (Position{535, 134}));
  // Stands for a move by the user. The one correction has been used, so the next frame change must
  // not move the window.
  app_.set_geometry("settings", {9, 9}, {570, 854});
  app_.fire_window_event("settings", WindowEventKind::frame_changed);
  EXPECT_EQ(app_.window("settings")->position, (Position{9, 9}));
}

TEST_F(WindowRulesShell, OnWaylandSettingsIsTransientForMainAndCoversItWhileBothAreShown) {
  app_.set_display_server(DisplayServer::wayland);
  ASSERT_TRUE(start());
  ASSERT_TRUE(open_settings_window(app_));
  auto w = app_.window("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.transient_for, "main");
  EXPECT_TRUE(app_.requests("set_outer_position").empty()) << "Wayland has no positions";
  // The cover rule needs no overlap here, just both windows shown, which is why minimising main
  // below is enough to end it.
  EXPECT_TRUE(settings_covers_main(app_));
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', true)");
  app_.set_minimized("main", true);
  EXPECT_FALSE(settings_covers_main(app_));
  app_.set_minimized("main", false);
  // Focusing main must not pull the focus back to settings: the compositor keeps it on top.
  auto focus_before = app_.requests("focus").size();
  // On X11 this call may bring settings forward again; here it must add no focus request at all.
  settings_keep_in_front(app_);
  EXPECT_EQ(app_.requests("focus").size(), focus_before);
}

}  // namespace
}  // namespace quillory::shell
