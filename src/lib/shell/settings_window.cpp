/*
 * Opens, places and focuses the settings window, and tells the main page whether that window
 * covers it. The cover state is worked out from both window rectangles, remembered in
 * AppState::settings_covering and shown as a class on the page's root element. Placement may be
 * spread over events: opening sets settings_centring, the shown event uses it up and sets
 * settings_recentre, and the next frame change uses that up. Window events from lifecycle.cpp
 * drive these later steps.
 */
#include "lib/shell/settings_window.h"

#include <chrono>
#include <limits>
#include <utility>

#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/window_rules.h"

namespace quillory::shell {

using config::kMainLabel;
using config::kSettingsLabel;

namespace {

// The sum is formed in 64 bits because it can pass the 32-bit limit: start 2147483000 with extent
// 1000 gives 2147484000, which is cut to 2147483647. The extent is unsigned, so no lower limit is
// needed.
std::int32_t saturating_edge(std::int32_t start, std::uint32_t extent) {
  std::int64_t edge = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(extent);
  return edge > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : static_cast<std::int32_t>(edge);
}

}  // namespace

platform::WindowOptions settings_window_options() {
  platform::WindowOptions o;
  o.label = std::string(kSettingsLabel);
  o.url = "settings.html";
  o.title = "设置";
  o.width = 560;
  o.height = 820;
  o.min_width = 420;
  o.min_height = 560;
  o.resizable = true;
  o.visible = true;
  o.focused = true;
  o.overlay_title_bar = true;
  o.hidden_title = true;
  o.traffic_light_inset = std::pair{16.0, 18.0};
  return o;
}

// Empty means the window is not on screen or its place is unknown. A failed visibility query
// counts as hidden, while a failed minimised query counts as not minimised.
std::optional<WindowRect> window_rect(platform::App& app, std::string_view label) {
  auto visible = app.is_visible(label);
  if (!visible || !*visible) return std::nullopt;
  auto minimized = app.is_minimized(label);
  if (minimized && *minimized) return std::nullopt;
  auto pos = app.outer_position(label);
  if (!pos) return std::nullopt;
  auto size = app.outer_size(label);
  if (!size) return std::nullopt;
  return WindowRect{pos->x, pos->y, size->width, size->height};
}

bool rects_overlap(const WindowRect& s, const WindowRect& m) {
  // Without this test an empty rectangle lying inside another would count as overlapping: x 5 with
  // width 0 against 0 to 10 passes both comparisons.
  if (s.width == 0 || s.height == 0 || m.width == 0 || m.height == 0) return false;
  // Strict comparisons, so windows that merely touch do not overlap: one from 0 to 560 and one
  // starting at 560 give false.
  return s.x < saturating_edge(m.x, m.width) && m.x < saturating_edge(s.x, s.width) &&
         s.y < saturating_edge(m.y, m.height) && m.y < saturating_edge(s.y, s.height);
}

// Main at x 100 and 1200 wide with settings 560 wide: the difference is 640, half is 320, so x is
// 420. A settings window larger than main gives a negative difference and starts left of or above
// it.
platform::Position centred_over(platform::Position mp, platform::Size ms, platform::Size ss) {
  auto centre = [](std::int32_t origin, std::uint32_t outer, std::uint32_t inner) {
    std::int32_t diff = static_cast<std::int32_t>(outer) - static_cast<std::int32_t>(inner);
    return origin + diff / 2;  // truncates toward zero
  };
  return {centre(mp.x, ms.width, ss.width), centre(mp.y, ms.height, ss.height)};
}

bool settings_covers_main(platform::App& app) {
  auto settings = window_rect(app, kSettingsLabel);
  auto main = window_rect(app, kMainLabel);
  return settings_cover_rule(app.display_server(), settings, main);
}

// The class is set to an explicit value, not flipped, so running this twice with the same value
// changes nothing.
void apply_settings_cover(platform::App& app, bool covered) {
  if (!app.has_window(kMainLabel)) return;
  (void)app.eval(kMainLabel, std::string("document.documentElement.classList.toggle("
                                         "'settings-covered', ") +
                                 (covered ? "true" : "false") + ")");
}

// Runs the script even if the state did not change, for callers that have just shown, hidden or
// opened a window. The stored value is what cover_refresh_on_change compares with next.
void forced_cover_refresh(platform::App& app) {
  bool covered = settings_covers_main(app);
  if (auto state = app_state(app)) state->settings_covering = covered;
  apply_settings_cover(app, covered);
}

void new_page_cover_refresh(platform::App& app) {
  bool covered = settings_covers_main(app);
  // False has to be stored as well: with an old true left over, a later covering would look
  // unchanged and the new page would not get its mark.
  if (auto state = app_state(app)) state->settings_covering = covered;
  // A page that just loaded carries no mark: a script runs only to set one. Running none spares
  // the UI process the script engine it would otherwise start for a no-op.
  if (covered) apply_settings_cover(app, true);
}

void cover_refresh_on_change(platform::App& app) {
  bool covered = settings_covers_main(app);
  auto state = app_state(app);
  // With no earlier value to compare with, the script runs each time.
  if (!state) {
    apply_settings_cover(app, covered);
    return;
  }
  // Moves and resizes come in quick succession; storing the new value and comparing it with the
  // old one limits the script to real changes.
  if (std::exchange(state->settings_covering, covered) != covered)
    apply_settings_cover(app, covered);
}

// Called once the settings window is destroyed, so it clears the mark without asking for any
// geometry.
void cover_reset(platform::App& app) {
  if (auto state = app_state(app)) state->settings_covering = false;
  apply_settings_cover(app, false);
}

void settings_keep_in_front(platform::App& app) {
  if (!keep_in_front_applies(app.display_server())) return;
  // Main has just gained focus; it keeps it unless the settings window overlaps it under the cover
  // rule.
  if (settings_covers_main(app) && app.has_window(kSettingsLabel)) (void)app.focus(kSettingsLabel);
}

void focus_settings_window(platform::App& app) {
  (void)app.show(kSettingsLabel);
  (void)app.unminimize(kSettingsLabel);
  (void)app.focus(kSettingsLabel);
}

void schedule_settings_focus(platform::App& app) {
  // A loop timer: no thread only to wait.
  (void)app.post_after(std::chrono::milliseconds(160), [&app] {
    // The window can be closed or hidden during the 160 ms, and a hidden one must not be given
    // focus.
    if (!app.has_window(kSettingsLabel)) return;
    auto visible = app.is_visible(kSettingsLabel);
    if (visible && *visible) (void)app.focus(kSettingsLabel);
  });
}

// Centres the settings window over `main` (when asked and both are known), then fits it into
// its monitor's work area: a screen lower than the window must not hide its save button or push
// its title bar off the top. Without positions (Wayland) only the height is fitted.
void place_settings(platform::App& app, bool centre) {
  auto ss = app.outer_size(kSettingsLabel);
  if (!ss) return;
  const bool positions = app.display_server() != platform::DisplayServer::wayland;
  std::optional<platform::Position> pos;
  if (centre) {
    auto mp = app.outer_position(kMainLabel);
    auto ms = app.outer_size(kMainLabel);
    if (mp && ms) pos = centred_over(*mp, *ms, *ss);
  } else if (positions) {
    if (auto now = app.outer_position(kSettingsLabel)) pos = *now;
  }
  if (auto area = app.work_area(kSettingsLabel)) {
    // With no known position the work area's corner stands in, just so the height can be fitted;
    // pos stays empty and the window is not moved.
    const platform::Position from = pos.value_or(platform::Position{area->x, area->y});
    WindowRect fitted = fit_in_work_area({from.x, from.y, ss->width, ss->height}, *area);
    if (fitted.height != ss->height)
      (void)app.set_outer_size(kSettingsLabel, {ss->width, fitted.height});
    if (pos) pos = platform::Position{fitted.x, fitted.y};
  }
  // Comes after the resize because the fitted position belongs to the fitted height.
  if (pos && positions) (void)app.set_outer_position(kSettingsLabel, *pos);
}

void settings_window_shown(platform::App& app) {
  auto state = app_state(app);
  // The exchange clears the flag before main is looked up, so centring is tried once per request
  // and a later show leaves the window where the user put it.
  if (state && std::exchange(state->settings_centring, false) && app.has_window(kMainLabel)) {
    place_settings(app, true);
    // The window manager may publish the frame only after mapping (xfwm4 now and then).
    state->settings_recentre = true;
  }
  cover_refresh_on_change(app);
}

// Takes the second centring at the first frame change after showing. The flag is used up here too;
// otherwise each later change would pull the window back over main.
void settings_frame_changed(platform::App& app) {
  auto state = app_state(app);
  if (state && std::exchange(state->settings_recentre, false) && app.has_window(kMainLabel))
    place_settings(app, true);
}

Status open_settings_window(platform::App& app) {
  // There is one settings window: a second request brings the existing one forward and keeps its
  // place.
  if (app.has_window(kSettingsLabel)) {
    focus_settings_window(app);
    forced_cover_refresh(app);
    schedule_settings_focus(app);
    return {};
  }
  const auto display = app.display_server();
  const bool main_exists = app.has_window(kMainLabel);
  auto options = settings_window_options();
  if (display == platform::DisplayServer::wayland && main_exists)
    options.transient_for = std::string(kMainLabel);
  // Creation comes before placement, since frame_known and place_settings ask about the window
  // that now exists.
  if (auto created = app.create_window(options); !created) return fail(created.error());
  switch (settings_placement(display, main_exists, app.frame_known(kSettingsLabel))) {
    case SettingsPlacement::centre_now:
      place_settings(app, true);
      break;
    case SettingsPlacement::centre_when_shown:
      if (auto state = app_state(app))
        state->settings_centring = true;
      else
        place_settings(app, true);  // nowhere to remember it: the best guess now
      break;
    // No centring in these cases, but the window is still fitted into the work area.
    case SettingsPlacement::none:
    case SettingsPlacement::by_window_system:
      place_settings(app, false);
      break;
  }
  focus_settings_window(app);
  forced_cover_refresh(app);
  // Asks for focus a second time after a short wait, in addition to the immediate request above.
  schedule_settings_focus(app);
  return {};
}

}  // namespace quillory::shell
