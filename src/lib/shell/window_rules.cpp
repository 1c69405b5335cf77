#include "lib/shell/window_rules.h"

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
  if (display == DisplayServer::wayland)
    return settings->width > 0 && settings->height > 0 && main->width > 0 && main->height > 0;
  return rects_overlap(*settings, *main);
}

bool keep_in_front_applies(DisplayServer display) {
  return display != DisplayServer::wayland;
}

CloseAction main_close_action(bool tray_shown) {
  return tray_shown ? CloseAction::hide : CloseAction::minimize;
}

}  // namespace quillory::shell
