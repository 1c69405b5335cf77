#include "lib/service/termination.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/service/http_client.h"
#include "lib/service/process_text.h"
#include "lib/service/run_tool.h"
#include "lib/service/text.h"

namespace quillory::service {
namespace {

// A pid the kill tool takes as one process. Larger values wrap to negative ids in the tool;
// 4294967295 would become -1, every process of the user.
bool is_process_id(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// `kill -SIGNAL -- TARGET`. The "--" matters: procps 4.0 reads "kill -TERM -N" for a group N
// that no longer exists as a signal to every process (-1).
void send(std::string_view signal, std::uint32_t pid, bool group) {
  std::string target = (group ? "-" : "") + std::to_string(pid);
  (void)run_tool("kill", {std::string(signal), "--", target});
}

ToolOptions capture_out() {
  ToolOptions options;
  options.out = Output::capture;
  return options;
}

}  // namespace

std::filesystem::path sidecar_pid_path(const AppState& state) {
  auto folder = state.config_path.parent_path();
  if (folder.empty()) return state.jobs_dir / "sidecar.pid";
  return folder / "sidecar.pid";
}

std::string service_script_text(const AppState& state) {
  return lossy_utf8((state.workbench_dir / "server.js").string());
}

bool pid_is_alive(std::uint32_t pid) {
  if (!is_process_id(pid)) return false;
  auto run = run_tool("kill", {"-0", "--", std::to_string(pid)});
  return run && run->exit_status == 0;
}

void terminate_pid_with_group(std::uint32_t pid, bool with_group) {
  if (!is_process_id(pid) || pid == static_cast<std::uint32_t>(::getpid())) return;
  if (with_group) send("-TERM", pid, true);
  send("-TERM", pid, false);
  for (int i = 0; i < 20; ++i) {
    if (!pid_is_alive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (with_group) send("-KILL", pid, true);
  send("-KILL", pid, false);
}

void kill_child(AppState& state) {
  state.child.with([](std::optional<ChildProcess>& slot) {
    auto child = std::exchange(slot, std::nullopt);
    if (!child || child->pid <= 0) return;
    terminate_pid_with_group(static_cast<std::uint32_t>(child->pid), true);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

std::vector<std::uint16_t> listening_ports(std::uint32_t pid,
                                           const std::vector<std::string>& lsof_programs) {
  const std::vector<std::string> args = {"-nP", "-p",    std::to_string(pid),
                                         "-a",  "-iTCP", "-sTCP:LISTEN"};
  for (const auto& program : lsof_programs) {
    if (auto run = run_tool(program, args, capture_out())) return parse_lsof_ports(run->out);
  }
  return {};
}

std::vector<std::uint16_t> listening_ports(std::uint32_t pid) {
  return listening_ports(pid, {"lsof", "/usr/sbin/lsof"});
}

bool is_desktop_sidecar(std::uint32_t pid, std::string_view script_path) {
  auto run = run_tool("ps", {"-p", std::to_string(pid), "-o", "command="}, capture_out());
  const std::string text = run ? lossy_utf8(run->out) : std::string();
  const std::string_view command = trim(text);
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

void clean_leftovers(AppState& state) {
  const auto pid_file = sidecar_pid_path(state);
  const std::string script = service_script_text(state);
  std::vector<std::uint32_t> candidates;

  if (std::ifstream in{pid_file, std::ios::binary}) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad())
      if (auto pid = parse_pid_text(text)) candidates.push_back(*pid);
  }
  if (auto run = run_tool("pgrep", {"-f", script}, capture_out())) {
    auto found = parse_pgrep_output(run->out);
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : candidates) {
    if (pid == self || !pid_is_alive(pid)) continue;
    if (is_desktop_sidecar(pid, script)) terminate_pid_with_group(pid, false);
  }

  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
}

}  // namespace quillory::service
