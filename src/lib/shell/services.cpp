// The real operations behind the spine's calls.
#include "lib/service/data_dir.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"

namespace quillory::shell {

ShellServices default_services() {
  ShellServices s;
  s.app_data_dir = service::app_data_dir;
  s.migrate_secrets = [] {};
  s.load_lan_flag = [](const std::filesystem::path&) { return false; };
  s.spawn_workbench = [](platform::App&) -> Result<std::uint16_t> {
    return fail("本机服务尚未接入。");
  };
  s.kill_child = service::kill_child;
  return s;
}

}  // namespace quillory::shell
