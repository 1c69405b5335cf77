// The application menu, the tray icon and the menu command handler.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/app.h"

namespace quillory::shell {

struct AppState;

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTooltipIdle = "Quillory";
inline constexpr std::string_view kTooltipBusy = "Quillory · 生成中";

std::vector<platform::MenuItem> app_menu_model(bool lan);
std::vector<platform::MenuItem> tray_menu_model();

struct LanItems {
  platform::MenuItemHandle lan_item;
  platform::MenuItemHandle copy_lan_item;
};
// Sets the LAN menu marks to the flag of the running service.
void set_lan_items(AppState& state, bool lan);

// Installs the application menu.
Result<LanItems> build_app_menu(platform::App& app, bool lan);
// Builds the tray icon.
Status build_tray(platform::App& app, const platform::Icon& icon);

// A click of the tray icon: any left-button click shows the main window.
void on_tray_click(platform::App& app, const platform::TrayClick& click);

}  // namespace quillory::shell
