#include "lib/service/termination.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process_text.h"
#include "base/text.h"
#include "host/process_host.h"
#include "lib/service/http_client.h"
#include "lib/service/run_tool.h"

namespace quillory::service {
namespace {

using std::chrono::milliseconds;

// A pid the kill tool takes as one process. Larger values wrap to negative ids in the tool;
// 4294967295 would become -1, every process of the user.
bool is_process_id(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// A tool that has not ended after this long counts as giving no result, like one that cannot
// start; generous, because a loaded machine can make ps or lsof slow.
constexpr milliseconds kToolLimit{10000};
// TERM first, KILL after this long.
constexpr milliseconds kTermGrace{1000};
// How long the own child may take to be collected after KILL.
constexpr milliseconds kKilledWait{2000};
constexpr milliseconds kPollSlice{5};

Result<ToolRun> run_limited(const std::string& program, const std::vector<std::string>& args,
                            Output out = Output::discard) {
  ToolOptions options;
  options.out = out;
  options.time_limit = kToolLimit;
  auto run = run_tool(program, args, options);
  if (run && run->timed_out) return fail("time limit");
  return run;
}

// `kill -SIGNAL -- TARGET`. The "--" matters: procps 4.0 reads "kill -TERM -N" for a group N
// that no longer exists as a signal to every process (-1).
void send_with_tool(std::string_view signal, std::uint32_t pid, bool group) {
  std::string target = (group ? "-" : "") + std::to_string(pid);
  (void)run_limited("kill", {std::string(signal), "--", target});
}

bool alive_by_tool(std::uint32_t pid) {
  auto run = run_limited("kill", {"-0", "--", std::to_string(pid)});
  return run && run->exit_status == 0;
}

// The tool sequence, where the system cannot pin a process.
void terminate_with_tools(std::uint32_t pid, bool with_group) {
  if (with_group) send_with_tool("-TERM", pid, true);
  send_with_tool("-TERM", pid, false);
  for (int i = 0; i < 20; ++i) {
    if (!alive_by_tool(pid)) return;
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (with_group) send_with_tool("-KILL", pid, true);
  send_with_tool("-KILL", pid, false);
}

// Collects the own child if it has ended; true once it is collected (or someone else did).
bool collect(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: not ours to collect any more
  }
}

bool group_has_members(pid_t group) {
  return ::killpg(group, 0) == 0 || errno == EPERM;
}

// Polls `done` until it holds or `until` passes.
template <class F>
bool poll_until(std::chrono::steady_clock::time_point until, F done) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollSlice);
  }
}

// The own child is not collected until here, so its id (and its group's) cannot have been
// reused: plain kill(2) and killpg(2) are safe, and waitpid tells the moment it ends.
void stop_own_child(pid_t pid) {
  ::killpg(pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto grace = std::chrono::steady_clock::now() + kTermGrace;
  bool collected = poll_until(grace, [pid] { return collect(pid); });
  // What the service started in its group gets the rest of the same grace.
  const bool group_gone = collected && poll_until(grace, [pid] { return !group_has_members(pid); });
  if (collected && group_gone) return;
  ::killpg(pid, SIGKILL);
  if (collected) return;
  ::kill(pid, SIGKILL);
  if (poll_until(std::chrono::steady_clock::now() + kKilledWait, [pid] { return collect(pid); }))
    return;
  // It survived KILL for now (stuck in the kernel): collect it later, off this thread.
  host::reap_later(pid);
}

}  // namespace

std::filesystem::path sidecar_pid_path(const ServiceState& state) {
  auto folder = state.config_path.parent_path();
  if (folder.empty()) return state.jobs_dir / "sidecar.pid";
  return folder / "sidecar.pid";
}

std::string service_script_text(const ServiceState& state) {
  return lossy_utf8((state.workbench_dir / "server.js").string());
}

bool pid_is_alive(std::uint32_t pid) {
  if (!is_process_id(pid)) return false;
  auto handle = host::ProcessHandle::open(static_cast<pid_t>(pid));
  switch (handle.opened()) {
    case host::ProcessHandle::Opened::held:
      return !handle.ended();
    case host::ProcessHandle::Opened::gone:
      return false;
    case host::ProcessHandle::Opened::unsupported:
      break;
  }
  return alive_by_tool(pid);
}

void terminate_pid_with_group(std::uint32_t pid, bool with_group) {
  if (!is_process_id(pid) || pid == static_cast<std::uint32_t>(::getpid())) return;
  auto handle = host::ProcessHandle::open(static_cast<pid_t>(pid));
  if (handle.opened() == host::ProcessHandle::Opened::gone) return;
  if (handle.opened() == host::ProcessHandle::Opened::unsupported)
    return terminate_with_tools(pid, with_group);
  // Pinned: TERM and KILL reach this process and never a later one with its id.
  const auto group = static_cast<pid_t>(pid);
  if (with_group) ::killpg(group, SIGTERM);
  handle.signal(SIGTERM);
  if (handle.wait_end(kTermGrace)) return;
  if (with_group) ::killpg(group, SIGKILL);
  handle.signal(SIGKILL);
}

void kill_child(ServiceState& state) {
  state.ready_port.set(0);
  state.child.with([](std::optional<ChildProcess>& slot) {
    auto child = std::exchange(slot, std::nullopt);
    if (!child) return;
    if (child->pid > 0) stop_own_child(child->pid);
    host::release_group_guard(child->guard);
  });
}

void stop_service(ServiceState& state) {
  kill_child(state);
  std::error_code ignored;
  std::filesystem::remove(sidecar_pid_path(state), ignored);
}

void end_service(ServiceState& state) {
  {
    std::lock_guard start(state.start_lock);
    state.ending.request_stop();
  }
  stop_service(state);
}

std::vector<std::uint16_t> listening_ports(std::uint32_t pid,
                                           const std::vector<std::string>& lsof_programs) {
  const std::vector<std::string> args = {"-nP", "-p",    std::to_string(pid),
                                         "-a",  "-iTCP", "-sTCP:LISTEN"};
  for (const auto& program : lsof_programs) {
    if (auto run = run_limited(program, args, Output::capture)) return parse_lsof_ports(run->out);
  }
  return {};
}

std::vector<std::uint16_t> listening_ports(std::uint32_t pid) {
  return listening_ports(pid, {"lsof", "/usr/sbin/lsof"});
}

bool is_desktop_sidecar(std::uint32_t pid, std::string_view script_path) {
  auto run = run_limited("ps", {"-p", std::to_string(pid), "-o", "command="}, Output::capture);
  const std::string text = run ? lossy_utf8(run->out) : std::string();
  const std::string_view command = trim_space(text);
  if (command.find(kSidecarMarker) != std::string_view::npos) return true;
  if (command.find(script_path) == std::string_view::npos) return false;
  // A copy started without the marker counts only when it says it runs for the desktop.
  for (std::uint16_t port : listening_ports(pid)) {
    auto health = http_json(port, "/api/health");
    if (health && health->is_object()) {
      auto desktop = health->find("desktop");
      if (desktop != health->end() && desktop->is_boolean() && desktop->get<bool>()) return true;
    }
  }
  return false;
}

void clean_leftovers(ServiceState& state) {
  const auto pid_file = sidecar_pid_path(state);
  const std::string script = service_script_text(state);
  std::vector<std::uint32_t> candidates;

  if (std::ifstream in{pid_file, std::ios::binary}) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad())
      if (auto pid = parse_pid_text(text)) candidates.push_back(*pid);
  }
  // Only this user's processes: another user's service is never ours to stop.
  const std::string uid = std::to_string(::geteuid());
  if (auto run = run_limited("pgrep", {"-u", uid, "-f", script}, Output::capture)) {
    auto found = parse_pgrep_output(run->out);
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : candidates) {
    if (pid == self || !is_process_id(pid)) continue;
    // Pinned before it is looked at, so what ps saw and what gets signalled are one process.
    auto handle = host::ProcessHandle::open(static_cast<pid_t>(pid));
    using Opened = host::ProcessHandle::Opened;
    if (handle.opened() == Opened::gone) continue;
    if (handle.opened() == Opened::unsupported) {
      if (pid_is_alive(pid) && is_desktop_sidecar(pid, script))
        terminate_pid_with_group(pid, false);
      continue;
    }
    if (handle.ended() || !is_desktop_sidecar(pid, script) || handle.ended()) continue;
    handle.signal(SIGTERM);
    if (!handle.wait_end(kTermGrace)) handle.signal(SIGKILL);
  }

  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
}

}  // namespace quillory::service
