// The real operations behind the spine's calls.
#include "lib/service/termination.h"
#include "lib/settings/data_dir.h"
#include "lib/settings/desktop_config.h"
#include "lib/settings/secret_store.h"
#include "lib/shell/commands.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/menu_commands.h"
#include "lib/shell/tray_status.h"

namespace quillory::shell {

// make_handlers moves this record into one shared const copy that its handlers use.
// renavigate_delay is not set here and so keeps its 250 ms default.
ShellServices default_services() {
  ShellServices s;
  s.app_data_dir = settings::app_data_dir;
  s.migrate_secrets = [](std::stop_token stop) { settings::migrate_secrets(std::move(stop)); };
  // The call yields a whole configuration, but start_up needs just the LAN flag for the menu
  // marks.
  s.load_lan_flag = [](const std::filesystem::path& path) {
    return settings::persist_desktop_config(path).lan;
  };
  // Runs inside the launch hold taken by start_up, after the secrets have moved.
  s.restart_service = [](platform::App& app, std::stop_token stop) {
    return restart_service(app, std::move(stop));
  };
  s.end_service = service::end_service;
  s.tray_refresher = [](platform::App& app, std::stop_token stop) {
    tray_status_refresher(app, stop);
  };
  s.menu_command = [](platform::App& app, const std::string& id) { on_menu_command(app, id); };
  s.invoke = dispatch_command;
  return s;
}

}  // namespace quillory::shell
