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

enum class CloseAction { hide, minimize };
// Hidden windows come back through the tray; without a shown tray a hidden `main` is a dead end.
CloseAction main_close_action(bool tray_shown);

}  // namespace quillory::shell
