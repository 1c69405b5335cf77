#include "lib/shell/menu_commands.h"

#include "base/lan_address.h"
#include "lib/config/app_config.h"
#include "lib/settings/desktop_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "lib/shell/main_window.h"
#include "lib/shell/settings_window.h"

namespace quillory::shell {
namespace {

constexpr std::string_view kUpdateTitle = "检查更新";

void info(platform::App& app, std::string_view text) {
  app.message_dialog(kUpdateTitle, text, platform::DialogMode::nonblocking);
}

void manual_update_check(platform::App& app) {
  show_main(app);
  if (current_port(app) == 0) return info(app, "本机工作台尚未连接，请稍后再检查更新。");
  if (!app.has_window(config::kMainLabel)) return info(app, "找不到主窗口，无法检查更新。");
  if (!app.eval(config::kMainLabel, kUpdateHookScript))
    info(app, "工作台页面尚未就绪，请稍后再试。");
}

// The mark is read here; the save and the restart run in the background.
void toggle_lan(platform::App& app, AppState& state) {
  auto item = state.lan_item.get();
  const bool lan = item.is_checked().value_or(false);
  const auto config_path = state.service.config_path;
  ServiceStarter start = [lan, config_path](platform::App& a,
                                            std::stop_token stop) -> Result<std::uint16_t> {
    auto config = settings::load_desktop_config(config_path);
    config.lan = lan;
    if (auto saved = settings::save_desktop_config(config_path, config); !saved)
      return fail(saved.error());
    return restart_service(a, std::move(stop));
  };
  if (!launch_in_background(app, std::move(start),
                            [&app](const Result<std::uint16_t>& port) { show_service(app, port); }))
    fail_splash(app, kUnexpectedFailure);
}

// The new code and the restart that puts it in force run in the background.
void renew_lan_code(platform::App& app) {
  ServiceStarter start = [](platform::App& a, std::stop_token stop) {
    return renew_code_and_restart(a, std::move(stop));
  };
  if (!launch_in_background(app, std::move(start),
                            [&app](const Result<std::uint16_t>& port) { show_service(app, port); }))
    fail_splash(app, kUnexpectedFailure);
}

void copy_lan(platform::App& app) {
  std::uint16_t port = current_port(app);
  auto origin = port == 0 ? std::nullopt : lan_origin(port);
  if (!origin) return fail_splash(app, kNoLanAddress);
  // The platform clipboard stands in for pbcopy; a failure is the OS's text.
  if (auto copied = app.write_clipboard(*origin); !copied) fail_splash(app, copied.error());
}

}  // namespace

void on_menu_command(platform::App& app, std::string_view id) {
  auto state = app_state(app);
  if (id == "settings") {
    if (auto opened = open_settings_window(app); !opened) fail_splash(app, opened.error());
  } else if (id == "check-update") {
    manual_update_check(app);
  } else if (id == "toggle-lan") {
    if (state) toggle_lan(app, *state);
  } else if (id == "copy-lan") {
    copy_lan(app);
  } else if (id == "renew-lan-code") {
    if (state) renew_lan_code(app);
  } else if (id == "open-data") {
    if (auto opened = open_data_dir(app); !opened) fail_splash(app, opened.error());
  } else if (id == "tray-open") {
    show_main(app);
  } else if (id == "tray-quit") {
    app.request_exit(0);
  }
}

}  // namespace quillory::shell
