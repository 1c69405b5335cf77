/*
 * Describes the application menu and the tray icon as data and hands both to the platform. The ids
 * set here come back as the strings that on_menu_command compares, so an id has to change in both
 * places at once. start_up builds the menu first, then the tray, and keeps the two LAN handles in
 * AppState. After a toggle, set_lan_items works through those handles instead of building the menu
 * again.
 */
#include "lib/shell/menu.h"

#include "lib/shell/app_state.h"
#include "lib/shell/main_window.h"

namespace quillory::shell {

using platform::MenuItem;
using platform::StandardItem;

// The flag drives two items: with false, the LAN toggle starts unticked and the copy item
// disabled, since there is no LAN address to copy.
std::vector<MenuItem> app_menu_model(bool lan) {
  return {
      MenuItem::submenu("Quillory",
                        {
                            MenuItem::item("settings", "设置…"),
                            MenuItem::item("check-update", "检查更新…"),
                            MenuItem::check("toggle-lan", "允许局域网访问", true, lan),
                            MenuItem::item("copy-lan", "复制局域网地址", lan),
                            MenuItem::item("renew-lan-code", "更换局域网访问码"),
                            MenuItem::separator(),
                            MenuItem::item("open-data", "打开数据文件夹"),
                            MenuItem::separator(),
                            MenuItem::standard_item(StandardItem::hide, "隐藏Quillory"),
                            MenuItem::standard_item(StandardItem::quit, "退出Quillory"),
                        }),
      MenuItem::submenu("编辑",
                        {
                            MenuItem::standard_item(StandardItem::undo),
                            MenuItem::standard_item(StandardItem::redo),
                            MenuItem::separator(),
                            MenuItem::standard_item(StandardItem::cut),
                            MenuItem::standard_item(StandardItem::copy),
                            MenuItem::standard_item(StandardItem::paste),
                            MenuItem::standard_item(StandardItem::select_all),
                        }),
      MenuItem::submenu("窗口",
                        {
                            MenuItem::standard_item(StandardItem::minimize),
                            MenuItem::separator(),
                            MenuItem::standard_item(StandardItem::close_window),
                        }),
  };
}

std::vector<MenuItem> tray_menu_model() {
  return {MenuItem::item("tray-open", "打开工作台"), MenuItem::item("tray-quit", "退出")};
}

Result<LanItems> build_app_menu(platform::App& app, bool lan) {
  if (auto installed = app.set_app_menu(app_menu_model(lan)); !installed)
    return fail(installed.error());
  // The handles are looked up by id, so the menu must be installed first and both ids must match
  // the model above.
  return LanItems{app.menu_item("toggle-lan"), app.menu_item("copy-lan")};
}

Status build_tray(platform::App& app, const platform::Icon& icon) {
  // An icon without pixels is an error here, and start_up passes it on, so the start ends instead
  // of running without a tray.
  if (icon.rgba.empty()) return fail("缺少应用图标");
  platform::TrayOptions tray;
  tray.id = std::string(kTrayId);
  tray.icon = icon;
  tray.menu = tray_menu_model();
  tray.tooltip = std::string(kTooltipIdle);
  // Keeps the left button free for on_tray_click, which brings the main window up.
  tray.menu_on_left_click = false;
  return app.create_tray(tray);
}

void on_tray_click(platform::App& app, const platform::TrayClick& click) {
  if (click.button == platform::MouseButton::left) show_main(app);
}

// toggle_lan posts this to the loop with the flag it settled on. Results are dropped, so a failed
// menu update does not hold up the show_service call that follows.
void set_lan_items(AppState& state, bool lan) {
  (void)state.copy_lan_item.set_enabled(lan);
  (void)state.lan_item.set_checked(lan);
}

}  // namespace quillory::shell
