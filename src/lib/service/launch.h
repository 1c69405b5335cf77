// Starting the workbench service and waiting until it answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/service/service_state.h"
#include "lib/settings/desktop_config.h"

namespace quillory::service {

inline constexpr std::string_view kStartTimeout = "工作台启动超时。请确认本机已安装 Node 20+。";
inline constexpr std::chrono::milliseconds kReadyDeadline{8000};
inline constexpr std::string_view kPortTaken = "工作台端口被其他程序占用，已停止启动。请稍后重试。";
// A launch that the quit (or its caller) stopped; never shown while the app goes on.
inline constexpr std::string_view kLaunchStopped = "应用正在退出，已停止启动工作台。";

// One change to the inherited environment: set to a value, or removed.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

// What the service's environment is built from.
struct ServiceEnvInput {
  settings::DesktopConfig config;
  std::uint16_t port = 0;
  std::filesystem::path jobs_dir;
  std::string path_text;
  std::optional<std::string> access_code;  // needed when `lan` is on
  // The key found for each catalogue provider, in catalogue order.
  std::vector<std::optional<std::string>> keys;
  std::string_view feedback_url;
};

// The environment changes of a service start, in a fixed order (pure).
std::vector<EnvChange> service_env_changes(const ServiceEnvInput& input);
// `base` (NAME=value entries) with the changes applied (pure).
std::vector<std::string> apply_env_changes(const std::vector<std::string>& base,
                                           const std::vector<EnvChange>& changes);
// The variable's value for a feedback endpoint: the normalised https URL, or nothing.
std::optional<std::string> feedback_env_value(std::string_view url);
// A fresh LAN access code from the OS's secure random source (12 characters, no look-alikes).
std::string generate_access_code();
// The time a code was made, as it is stored beside it: UTC, "2026-12-15T09:30:00Z".
std::string access_code_time_text(std::chrono::system_clock::time_point when);

// The stored LAN access code; the first call makes one and stores it with its time.
[[nodiscard]] Result<std::string> lan_access_code();
// Makes a new LAN access code and stores it with its time in place of the old one. The running
// service keeps the code it was started with: only its next start takes the new one, and with
// it the old code and every cookie made from that code stop working.
[[nodiscard]] Result<std::string> renew_lan_access_code();

// Polls /api/health every 100 ms until any JSON value comes back or the deadline passes. With
// a child, fails at once when it has ended (without collecting it), naming its exit status.
// A stop request ends the wait at once with kLaunchStopped.
Status wait_ready(std::uint16_t port, std::chrono::milliseconds deadline = kReadyDeadline,
                  pid_t child = 0, std::stop_token stop = {});
// The sentence for an ended child, or nothing while it runs (or for 0).
std::optional<std::string> child_exit_text(pid_t child);
// Whether the sockets listening on the port belong to the child's process group (Linux: from
// /proc; elsewhere: the child's own ports, from lsof).
bool service_owns_port(pid_t child, std::uint16_t port);

// How long each part of one spawn_workbench took (filled when asked, for the restart benchmark).
struct LaunchTimes {
  std::chrono::nanoseconds stop{};       // kill_child
  std::chrono::nanoseconds leftovers{};  // clean_leftovers
  std::chrono::nanoseconds start{};      // settings, port, Node, data dir, environment, spawn
  std::chrono::nanoseconds ready{};      // wait_ready
};

// Stand-ins for tests; the defaults are the real operations.
struct LaunchOptions {
  std::chrono::milliseconds ready_deadline = kReadyDeadline;
  std::function<std::optional<std::filesystem::path>()> find_node;
  std::function<std::string()> augmented_path;
  LaunchTimes* times = nullptr;
  // The caller's stop request; the app's quit (ServiceState::ending) stops a launch as well.
  std::stop_token stop;
};

// Holds the launch lock of `state` on this thread, after any launch in progress has ended. The
// wait ends early when `stop` or the app's quit is requested, or after `bound`; the hold is then
// empty. A spawn_workbench on the same thread inside the hold runs without taking the lock
// again, so several steps (the start-up migration and the first start) are one launch.
class LaunchHold {
 public:
  LaunchHold(ServiceState& state, std::stop_token stop,
             std::optional<std::chrono::milliseconds> bound = std::nullopt);
  ~LaunchHold();
  LaunchHold(const LaunchHold&) = delete;
  LaunchHold& operator=(const LaunchHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  ServiceState& state_;
  bool held_ = false;
};

// Stops the running service, cleans leftovers, starts a fresh one and waits for it. On success
// the state holds the child, its port and the LAN flag it was started with. Launches of one
// state run one after the other; a stopped launch leaves no service and fails with
// kLaunchStopped. Runs on a worker thread: it waits on processes, the keychain and the network.
[[nodiscard]] Result<std::uint16_t> spawn_workbench(ServiceState& state,
                                                    const LaunchOptions& options = {});

}  // namespace quillory::service
