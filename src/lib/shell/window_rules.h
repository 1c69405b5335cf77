// Pure rules for where windows go and what closing `main` does, by window system. Positions can
// be read and set on X11 (and the headless backend); Wayland has none, so the compositor places
// the settings window over its parent.
#pragma once

#include <optional>

#include "lib/shell/settings_window.h"
#include "platform/types.h"

namespace quillory::shell {

enum class SettingsPlacement {
  none,               // nothing to centre over: the window system's choice stands
  centre_now,         // outer sizes are final: move the window now
  centre_when_shown,  // the frame is added on mapping: move it once it is shown
  by_window_system,   // transient for `main`, centred by the compositor
};
SettingsPlacement settings_placement(platform::DisplayServer display, bool main_exists,
                                     bool settings_framed);

// Whether the settings window covers `main`, given each one's rectangle while it is visible and
// not minimised. On Wayland the settings window is transient for `main`, so it is on top of it
// whenever both are shown.
bool settings_cover_rule(platform::DisplayServer display, const std::optional<WindowRect>& settings,
                         const std::optional<WindowRect>& main);

// Keeping the settings window in front by focusing it is needed only where it is not transient.
bool keep_in_front_applies(platform::DisplayServer display);

// The window moved and shortened so it lies in the monitor's work area: the width is kept, the
// height shrinks to the area's (the page scrolls inside), and the top edge, where the title bar
// is, never goes above the area. A window wider than the area keeps its left edge on it. An
// empty area changes nothing.
WindowRect fit_in_work_area(const WindowRect& window, const platform::WorkArea& area);

enum class CloseAction { hide, minimize };
// Hidden windows come back through the tray or a second launch; without a shown tray, `main` is
// minimised where that leaves it reachable (a task bar), else hidden until the app is launched
// again (a window that ignores the close button would be a dead end of its own).
CloseAction main_close_action(bool tray_shown, bool minimize_honoured = true);

}  // namespace quillory::shell
