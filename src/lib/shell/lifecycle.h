// The spine: run(), the start-up sequence and the application-wide event handlers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/app.h"

namespace quillory::service {
struct ServiceState;
}

namespace quillory::shell {

// The operations of other subsystems that the spine calls, as one record so tests can stand
// in for them. default_services() holds the real ones.
struct ShellServices {
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // Runs inside the first launch's hold; ends early once asked to stop.
  std::function<void(std::stop_token)> migrate_secrets;
  // The `lan` flag of desktop.json, creating the file with defaults when missing.
  std::function<bool(const std::filesystem::path& config_path)> load_lan_flag;
  // Starts the service afresh and returns its port; the loop then applies the outcome. Runs on
  // a worker thread and ends soon once asked to stop.
  std::function<Result<std::uint16_t>(platform::App&, std::stop_token)> restart_service;
  // At exit: stops any launch for good, the service, and removes sidecar.pid.
  std::function<void(service::ServiceState&)> end_service;
  // Runs on a worker thread and loops until asked to stop.
  std::function<void(platform::App&, std::stop_token)> tray_refresher;
  std::function<void(platform::App&, const std::string& item_id)> menu_command;
  std::function<void(platform::App&, platform::Invocation, platform::Reply)> invoke;
  // Delay of the second navigation after start-up.
  std::chrono::milliseconds renavigate_delay{250};
};

ShellServices default_services();

// The start-up sequence (runs on the main thread once the loop is ready). Its quick steps run at
// once; the service starts in a task, and the main window follows when it answers or fails.
[[nodiscard]] Status start_up(platform::App& app, const ShellServices& services);
// Exit requested and exit: stop the service and remove sidecar.pid, errors ignored.
void end_service_for_exit(platform::App& app, const ShellServices& services);

platform::Handlers make_handlers(ShellServices services);

// The process entry: builds the app, runs it; returns the process exit status.
int run();

}  // namespace quillory::shell
