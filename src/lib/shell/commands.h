// The commands that pages call through the bridge: the dispatcher and the commands that need
// more than one subsystem (save and restart, probe, restart the app, open the data folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "lib/settings/settings_page.h"
#include "platform/app.h"

namespace quillory::shell {

// Commands that need the shared state before start-up has made it.
inline constexpr std::string_view kNoAppState = "应用状态尚未就绪。";
inline constexpr std::string_view kServiceNotStarted = "本机服务尚未启动。";
inline constexpr std::string_view kNoDataFolder = "工作台数据目录尚未确定。";
// What a page hears when a command fails in a way no rule foresaw (an exception, no thread).
inline constexpr std::string_view kUnexpectedFailure = "操作失败，请稍后重试。";

enum class ArgType { string, boolean };
struct ArgRule {
  std::string_view name;
  ArgType type;
};
// The bridge's complaint about the first missing or mistyped argument; nothing when all fit.
std::optional<std::string> args_error(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgRule> rules);

// Starts the service afresh and returns its port; the real launch unless replaced. It runs on a
// worker thread and ends soon once `stop` is requested.
using ServiceStarter = std::function<Result<std::uint16_t>(platform::App&, std::stop_token)>;
// The real one: service::spawn_workbench on the app's service state. It changes nothing on
// screen: the caller applies the outcome on the loop (apply_service_start).
[[nodiscard]] Result<std::uint16_t> restart_service(platform::App& app, std::stop_token stop = {});
// On the loop, after a service start: the LAN marks follow the flag the service was started
// with and main goes to it; or the error goes to the splash.
void apply_service_start(platform::App& app, const Result<std::uint16_t>& port);

// How long the provider test waits for a launch in progress (a stop, the leftovers, the start
// and the readiness wait) before it asks whatever runs.
inline constexpr std::chrono::milliseconds kProbeLaunchWait{15000};

// A service start whose outcome `then` gets on the main loop.
using LaunchDone = std::function<void(const Result<std::uint16_t>&)>;
// Runs `start` as a task of the app, so the loop goes on drawing and answering meanwhile. A
// start the quit stopped reports nothing. False when no task could start.
bool launch_in_background(platform::App& app, ServiceStarter start, LaunchDone then);

// Stores the key, rewrites desktop.json, restarts the service, then on the loop sets the LAN
// marks and points the main window at it, and returns a fresh snapshot. Steps done before a
// failure stay done. Runs on a worker thread.
[[nodiscard]] Result<settings::DesktopStateOut> set_desktop_settings(
    platform::App& app, const settings::DesktopSettingsIn& in, std::stop_token stop = {});
[[nodiscard]] Result<settings::DesktopStateOut> set_desktop_settings(
    platform::App& app, const settings::DesktopSettingsIn& in, const ServiceStarter& start,
    std::stop_token stop = {});

// Makes a new LAN access code, restarts the service so that only the new one admits, points the
// main window at it and returns a fresh snapshot. Runs on a worker thread.
[[nodiscard]] Result<settings::DesktopStateOut> renew_lan_access_code(platform::App& app,
                                                                      const ServiceStarter& start,
                                                                      std::stop_token stop = {});
// The service start of a new code, as the menu item runs it: the new code, then restart_service.
[[nodiscard]] Result<std::uint16_t> renew_code_and_restart(platform::App& app,
                                                           std::stop_token stop = {});

// Asks the running service to try the provider with the typed (or stored) key, after any launch
// in progress has ended (at most kProbeLaunchWait). Stores nothing.
[[nodiscard]] Result<settings::ProbeOut> test_provider(platform::App& app,
                                                       const settings::ProbeIn& in,
                                                       std::stop_token stop = {});

// Stops the service, removes sidecar.pid and asks the framework to restart the application.
void restart_app(platform::App& app);

// Shows the workbench data folder in the file manager (not waited for).
[[nodiscard]] Status open_data_dir(platform::App& app);

// Work that runs as a task of the app; it sees the app's stop request.
using TaskWork = std::function<Result<platform::Json>(std::stop_token)>;
// Starts `work` with app.start_task and returns at once. The reply settles exactly once: with
// the work's result; with kUnexpectedFailure when no task could start or the work threw. When
// the app has ended meanwhile the backend drops the reply.
void run_as_task(platform::App& app, platform::Reply reply, TaskWork work);

// The bridge's handler. A synchronous command (opening a window or a folder) runs and replies
// before this returns; a command that waits on files, the keychain, processes or the network
// only starts its task. Unknown names (letter case counts) and
// bad arguments are answered with the bridge's own texts.
void dispatch_command(platform::App& app, platform::Invocation call, platform::Reply reply);

}  // namespace quillory::shell
