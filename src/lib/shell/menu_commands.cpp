#include "lib/shell/menu_commands.h"

#include "base/lan_address.h"
#include "lib/config/app_config.h"
#include "lib/service/launch.h"
#include "lib/settings/desktop_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "lib/shell/main_window.h"
#include "lib/shell/menu.h"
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

// The mark is read here; the save and the restart run as a task, which computes the outcome;
// the loop applies it (marks, then main or the error).
void toggle_lan(platform::App& app, AppState& state) {
  const bool lan = state.lan_item.is_checked().value_or(false);
  const auto config_path = state.service.config_path;
  bool started = app.start_task([&app, lan, config_path](std::stop_token stop) {
    auto shared = app_state(app);
    if (!shared) return;
    Result<std::uint16_t> port = fail(std::string(kUnexpectedFailure));
    bool mark = lan;
    auto saved = settings::update_desktop_config(
        config_path, [lan](settings::DesktopConfig& config) { config.lan = lan; });
    if (!saved) {
      // Nothing restarted: the marks go back to what the running service listens on.
      port = fail(saved.error());
      mark = shared->service.lan.get();
    } else {
      port = restart_service(app, std::move(stop));
      if (!port && port.error() == service::kLaunchStopped) return;
      // A failed start leaves no service; the marks keep the choice the file now holds.
      if (port) mark = shared->service.lan.get();
    }
    (void)app.post([&app, port = std::move(port), mark] {
      if (auto s = app_state(app)) set_lan_items(*s, mark);
      show_service(app, port);
    });
  });
  if (!started) fail_splash(app, kUnexpectedFailure);
}

// The new code and the restart that puts it in force run in the background.
void renew_lan_code(platform::App& app) {
  ServiceStarter start = [](platform::App& a, std::stop_token stop) {
    return renew_code_and_restart(a, std::move(stop));
  };
  if (!launch_in_background(app, std::move(start), [&app](const Result<std::uint16_t>& port) {
        apply_service_start(app, port);
      }))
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
