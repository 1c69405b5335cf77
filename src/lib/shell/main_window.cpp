#include "lib/shell/main_window.h"

#include <nlohmann/json.hpp>

#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/menu.h"
#include "lib/shell/settings_window.h"
#include "lib/shell/window_rules.h"

namespace quillory::shell {

using config::kMainLabel;

std::string workbench_address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop=1";
}

std::string splash_status_script(std::string_view text) {
  std::string shown(text);
  for (char& c : shown)
    if (c == '\n' || c == '\r') c = ' ';
  // dump() escapes quotes, backslashes and control characters; U+2028/U+2029 stay raw, which
  // JavaScript accepts inside string literals since ES2019, but escape them for older engines.
  std::string literal =
      nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  safe.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else if (literal[i] == '<') {
      safe += "\\u003c";  // keeps "</script>" inert should the script ever be inlined
    } else {
      safe += literal[i];
    }
  }
  return "const n = document.getElementById('status'); if (n) n.textContent = " + safe + ";";
}

Status navigate_main(platform::App& app, std::uint16_t port) {
  if (!app.has_window(kMainLabel)) return fail(std::string(kNoMainWindow));
  const std::string address = workbench_address(port);
  if (!app.navigate(kMainLabel, address)) {
    auto fallback = app.eval(kMainLabel, "location.replace('" + address + "')");
    if (!fallback) return fail(fallback.error());
  }
  if (auto state = app_state(app)) state->main_page = address;
  return {};
}

bool main_on_workbench(platform::App& app, std::uint16_t port) {
  auto state = app_state(app);
  return state && port != 0 && state->main_page == workbench_address(port);
}

void fail_splash(platform::App& app, std::string_view text) {
  if (auto state = app_state(app)) state->splash_text = std::string(text);
  if (app.has_window(kMainLabel)) (void)app.eval(kMainLabel, splash_status_script(text));
  app.message_dialog(config::kProductName, text, platform::DialogMode::blocking);
}

void show_service(platform::App& app, const Result<std::uint16_t>& port) {
  if (!port) return fail_splash(app, port.error());
  if (auto nav = navigate_main(app, *port); !nav) fail_splash(app, nav.error());
}

void show_main(platform::App& app) {
  if (!app.has_window(kMainLabel)) return;
  (void)app.show(kMainLabel);
  (void)app.unminimize(kMainLabel);
  (void)app.focus(kMainLabel);
  // An open settings window hidden with the app comes back with it, in front, and the mark on
  // the page follows what is on screen again.
  if (!app.has_window(config::kSettingsLabel)) return;
  if (auto visible = app.is_visible(config::kSettingsLabel); visible && !*visible) {
    focus_settings_window(app);
    forced_cover_refresh(app);
  }
}

void close_main(platform::App& app) {
  if (main_close_action(app.tray_shown(kTrayId), app.minimize_honoured()) == CloseAction::hide)
    (void)app.hide(kMainLabel);
  else
    (void)app.minimize(kMainLabel);
  forced_cover_refresh(app);
}

}  // namespace quillory::shell
