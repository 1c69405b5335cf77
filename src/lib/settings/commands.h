// The commands that pages call through the bridge: the dispatcher, the settings snapshot and
// the operations behind the settings page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/common/result.h"
#include "platform/app.h"

namespace quillory {
struct AppState;
}

namespace quillory::settings {

// Commands that need the shared state before start-up has made it.
inline constexpr std::string_view kNoAppState = "应用状态尚未就绪。";
inline constexpr std::string_view kServiceNotStarted = "本机服务尚未启动。";
inline constexpr std::string_view kProbeFailed = "探测失败";
inline constexpr std::string_view kProbePath = "/api/provider/probe";
// What a page hears when a command fails in a way no rule foresaw (an exception, no thread).
inline constexpr std::string_view kUnexpectedFailure = "操作失败，请稍后重试。";

struct ProviderStateOut {
  bool configured = false;
  std::optional<std::string> last4;
  std::string model;
  std::string base_url;
  bool operator==(const ProviderStateOut&) const = default;
};

struct DesktopStateOut {
  std::string provider;
  bool has_api_key = false;
  // Provider id -> state, in catalogue order.
  std::vector<std::pair<std::string, ProviderStateOut>> providers;
  bool lan = false;
  std::optional<std::string> lan_url;
  std::optional<std::string> lan_access_code;
  std::string data_dir;
  std::string workbench_url;
  bool operator==(const DesktopStateOut&) const = default;
};

struct ProbeOut {
  bool ok = true;
  std::string message;
};

// Arguments of set_desktop_settings.
struct DesktopSettingsIn {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
  bool lan = false;
  bool clear_key = false;
};

// Arguments of test_provider.
struct ProbeIn {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;
};

// --- pure rules ---

// The last four characters (code points) of the trimmed key, the whole trimmed key when
// shorter; nothing for a blank key.
std::optional<std::string> key_last4(std::string_view key);
// "http://127.0.0.1:<port>/"
std::string workbench_url(std::uint16_t port);

platform::Json to_json(const ProviderStateOut& state);
platform::Json to_json(const DesktopStateOut& state);
platform::Json to_json(const ProbeOut& probe);

// The probe request: apiKey, baseUrl, model, provider (model and address as typed).
nlohmann::json probe_request(std::string_view id, std::string_view key, const ProbeIn& in);
// The text of a probe reply: its string `message`; without a `message` member its string
// `error`; otherwise "探测失败".
std::string probe_message(const nlohmann::json& value);

enum class ArgType { string, boolean };
struct ArgRule {
  std::string_view name;
  ArgType type;
};
// The bridge's complaint about the first missing or mistyped argument; nothing when all fit.
std::optional<std::string> args_error(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgRule> rules);

// --- operations ---

// The settings snapshot: desktop.json, the keys, LAN address and code, paths and port.
DesktopStateOut desktop_state_from(const AppState& state);

// Starts the service afresh and returns its port; service::spawn_workbench unless replaced.
using ServiceStarter = std::function<Result<std::uint16_t>(platform::App&)>;

// Stores the key, rewrites desktop.json, restarts the service, points the main window at it
// and returns a fresh snapshot. Steps done before a failure stay done.
Result<DesktopStateOut> set_desktop_settings(platform::App& app, const DesktopSettingsIn& in);
Result<DesktopStateOut> set_desktop_settings(platform::App& app, const DesktopSettingsIn& in,
                                             const ServiceStarter& start);

// Asks the running service to try the provider with the typed (or stored) key. Stores nothing.
Result<ProbeOut> test_provider(platform::App& app, const ProbeIn& in);

// Stops the service, removes sidecar.pid and asks the framework to restart the application.
void restart_app(platform::App& app);

// Work that runs as a task of the app; it sees the app's stop request.
using TaskWork = std::function<Result<platform::Json>(std::stop_token)>;
// Starts `work` with app.start_task and returns at once. The reply settles exactly once: with
// the work's result; with kUnexpectedFailure when no task could start or the work threw. When
// the app has ended meanwhile the backend drops the reply.
void run_as_task(platform::App& app, platform::Reply reply, TaskWork work);

// The bridge's handler. A synchronous command runs and replies before this returns; a task
// command (the update commands) only starts its task. Unknown names (letter case counts) and
// bad arguments are answered with the bridge's own texts.
void dispatch_command(platform::App& app, platform::Invocation call, platform::Reply reply);

}  // namespace quillory::settings
