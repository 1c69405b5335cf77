/*
 * Decides window placement, overlap and close behaviour from plain values, touching no window
 * itself. Wayland is tested first or on its own, since positions mean nothing there.
 */
#include "lib/shell/window_rules.h"

#include <algorithm>
#include <cstdint>

namespace quillory::shell {

using platform::DisplayServer;

SettingsPlacement settings_placement(DisplayServer display, bool main_exists,
                                     bool settings_framed) {
  if (display == DisplayServer::wayland) return SettingsPlacement::by_window_system;
  if (!main_exists) return SettingsPlacement::none;
  return settings_framed ? SettingsPlacement::centre_now : SettingsPlacement::centre_when_shown;
}

bool settings_cover_rule(DisplayServer display, const std::optional<WindowRect>& settings,
                         const std::optional<WindowRect>& main) {
  if (!settings || !main) return false;
  // Without positions, non-empty sizes have to stand in for overlap.
  if (display == DisplayServer::wayland)
    return settings->width > 0 && settings->height > 0 && main->width > 0 && main->height > 0;
  return rects_overlap(*settings, *main);
}

bool keep_in_front_applies(DisplayServer display) {
  return display != DisplayServer::wayland;
}

WindowRect fit_in_work_area(const WindowRect& window, const platform::WorkArea& area) {
  if (area.width == 0 || area.height == 0) return window;
  WindowRect out = window;
  out.height = std::min(window.height, area.height);
  // 64-bit sums keep a 32-bit start plus an unsigned extent from overflowing.
  auto place = [](std::int64_t start, std::int64_t extent, std::int64_t lo, std::int64_t span) {
    // For an area from 0 spanning 1920 and a window 800 wide, hi is 1120, so a start of 1500
    // becomes 1120.
    const std::int64_t hi = lo + span - extent;  // the last start that keeps the far edge in
    // std::clamp is undefined when hi < lo, which happens when the window is wider than the area.
    return static_cast<std::int32_t>(hi < lo ? lo : std::clamp(start, lo, hi));
  };
  out.x = place(window.x, window.width, area.x, area.width);
  // Uses the shortened height, so a too-tall window lands exactly on the area's top.
  out.y = place(window.y, out.height, area.y, area.height);
  return out;
}

CloseAction main_close_action(bool tray_shown, bool minimize_honoured) {
  return tray_shown || !minimize_honoured ? CloseAction::hide : CloseAction::minimize;
}

}  // namespace quillory::shell
