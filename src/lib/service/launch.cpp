// spawn_workbench and wait_ready.
#include "lib/service/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "base/stop_sleep.h"
#include "base/unique_fd.h"
#include "host/process_host.h"
#include "lib/config/app_config.h"
#include "lib/service/http_client.h"
#include "lib/service/node_runtime.h"
#include "lib/service/termination.h"
#include "lib/settings/file_io.h"
#include "lib/settings/providers.h"
#include "lib/settings/secret_store.h"

extern char** environ;

namespace quillory::service {
namespace {

// A free loopback port: bind port 0, read what the system chose, close again.
Result<std::uint16_t> choose_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0)
    return fail(os_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(os_error(errno));
  return ntohs(addr.sin_port);
}

// Creates the workbench data directory and seeds an empty one from the bundled data/jobs.
Status prepare_jobs_dir(const std::filesystem::path& jobs_dir,
                        const std::filesystem::path& workbench_dir) {
  if (auto made = create_private_dir(jobs_dir.parent_path()); !made) return made;
  if (auto made = create_dirs(jobs_dir); !made) return made;
  std::error_code ec;
  std::filesystem::directory_iterator it(jobs_dir, ec);
  if (ec) return fail(ec.message());
  if (it != std::filesystem::directory_iterator()) return {};
  auto seed = workbench_dir / "data" / "jobs";
  if (!std::filesystem::is_directory(seed, ec)) return {};
  return copy_dir(seed, jobs_dir);
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts node server.js --quillory-sidecar in a new process group, in the workbench folder.
Result<pid_t> start_process(const std::filesystem::path& node,
                            const std::filesystem::path& workbench_dir,
                            const std::vector<std::string>& env) {
  const std::string program = node.string();
  const std::string script = (workbench_dir / "server.js").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(kSidecarMarker.data()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, workbench_dir.c_str());
  // Only the standard streams reach the service, whatever this process has open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setpgroup(&attr, 0);
  // The service must not inherit the shell's blocked signals (the GTK loop blocks none, but a
  // headless run blocks TERM for sigwait).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("无法启动 Node：" + os_error(rc));
  return pid;
}

}  // namespace

std::optional<std::string> child_exit_text(pid_t child) {
  if (child <= 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT: only looked at; kill_child collects it, so its id stays ours until then.
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != child)
    return std::nullopt;
  if (info.si_code == CLD_EXITED)
    return "工作台服务已退出（退出码 " + std::to_string(info.si_status) +
           "）。请确认本机已安装 Node 20+。";
  return "工作台服务已退出（信号 " + std::to_string(info.si_status) +
         "）。请确认本机已安装 Node 20+。";
}

Status wait_ready(std::uint16_t port, std::chrono::milliseconds deadline, pid_t child,
                  std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (stop.stop_requested()) return fail(std::string(kLaunchStopped));
    if (auto ended = child_exit_text(child)) return fail(*ended);
    if (std::chrono::steady_clock::now() >= until) return fail(std::string(kStartTimeout));
    if (http_json(port, "/api/health", stop)) return {};
    (void)sleep_unless_stopped(stop, std::chrono::milliseconds(100));
  }
}

bool service_owns_port(pid_t child, std::uint16_t port) {
  if (auto known = host::port_listened_by_group(port, child)) return *known;
  const auto ports = listening_ports(static_cast<std::uint32_t>(child));
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

LaunchHold::LaunchHold(ServiceState& state, std::stop_token stop,
                       std::optional<std::chrono::milliseconds> bound)
    : state_(state) {
  const auto quit = state.ending.get_token();
  const auto until = bound ? std::chrono::steady_clock::now() + *bound
                           : std::chrono::steady_clock::time_point::max();
  // Polled with try_lock: a timed lock (pthread_mutex_clocklock) is invisible to ThreadSanitizer.
  while (!stop.stop_requested() && !quit.stop_requested()) {
    if (state.launching.try_lock()) {
      held_ = true;
      state.launch_holder.store(std::this_thread::get_id());
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    (void)sleep_unless_stopped(stop, std::chrono::milliseconds(20));
  }
}

LaunchHold::~LaunchHold() {
  if (!held_) return;
  state_.launch_holder.store(std::thread::id());
  state_.launching.unlock();
}

Result<std::uint16_t> spawn_workbench(ServiceState& state, const LaunchOptions& options) {
  LaunchTimes ignored_times;
  LaunchTimes& times = options.times ? *options.times : ignored_times;
  auto lap = [mark = std::chrono::steady_clock::now()](std::chrono::nanoseconds& part) mutable {
    const auto now = std::chrono::steady_clock::now();
    part = now - std::exchange(mark, now);
  };

  // Stopped by the caller or by the app's quit, whichever comes first.
  std::stop_source stopper;
  std::stop_callback on_quit(state.ending.get_token(), [&stopper] { stopper.request_stop(); });
  std::stop_callback on_stop(options.stop, [&stopper] { stopper.request_stop(); });
  const std::stop_token stop = stopper.get_token();
  const auto stopped = [] { return fail(std::string(kLaunchStopped)); };

  // Inside a hold this thread already has (the start-up's migration came first), or one of its own.
  std::optional<LaunchHold> own;
  if (state.launch_holder.load() != std::this_thread::get_id()) {
    own.emplace(state, stop);
    if (!*own) return stopped();
  }
  if (stop.stop_requested()) return stopped();

  kill_child(state);
  lap(times.stop);
  clean_leftovers(state);
  lap(times.leftovers);
  const settings::DesktopConfig config = settings::persist_desktop_config(state.config_path);

  auto port = choose_port();
  if (!port) return fail(port.error());

  std::optional<std::filesystem::path> versions_file;
  if (state.config_path.has_parent_path())
    versions_file = state.config_path.parent_path() / kNodeVersionsFile;
  auto node = options.find_node ? options.find_node() : find_node(stop, versions_file);
  if (stop.stop_requested()) return stopped();
  if (!node) return fail(std::string(kNodeNotFound));

  if (auto prepared = prepare_jobs_dir(state.jobs_dir, state.workbench_dir); !prepared)
    return fail(prepared.error());

  ServiceEnvInput env_input;
  env_input.config = config;
  env_input.port = *port;
  env_input.jobs_dir = state.jobs_dir;
  env_input.path_text = options.augmented_path ? options.augmented_path() : augmented_path(stop);
  if (config.lan) {
    auto code = lan_access_code();
    if (!code) return fail(code.error());
    env_input.access_code = *code;
  }
  for (const auto& provider : settings::kProviders)
    env_input.keys.push_back(settings::resolve_provider_key(state.workbench_dir, provider.id));
  env_input.feedback_url = config::feedback_url();
  auto env = apply_env_changes(own_environment(), service_env_changes(env_input));

  Result<pid_t> pid = stopped();
  {
    // A quit that came first leaves nothing to start; one that comes later finds the child.
    std::lock_guard start(state.start_lock);
    if (!stop.stop_requested()) {
      pid = start_process(*node, state.workbench_dir, env);
      if (pid) {
        // From here on the service's group ends with the app, however the app ends.
        state.child.set(ChildProcess{*pid, host::guard_process_group(*pid)});
        state.port.set(*port);
        // A failed write is ignored.
        (void)settings::write_private_file(sidecar_pid_path(state), std::to_string(*pid));
      }
    }
  }
  if (!pid) return fail(pid.error());

  lap(times.start);
  auto ready = wait_ready(*port, options.ready_deadline, *pid, stop);
  // Whoever answered must be our service: another local program may have bound the port
  // between our choosing it and Node binding it.
  if (ready && !service_owns_port(*pid, *port)) ready = fail(std::string(kPortTaken));
  lap(times.ready);
  if (!ready) {
    stop_service(state);
    return fail(ready.error());
  }
  state.lan.set(config.lan);
  state.ready_port.set(*port);
  return *port;
}

}  // namespace quillory::service
