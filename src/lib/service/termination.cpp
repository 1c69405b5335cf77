#include "lib/service/termination.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace quillory::service {

std::filesystem::path sidecar_pid_path(const AppState& state) {
  auto folder = state.config_path.parent_path();
  if (folder.empty()) return state.jobs_dir / "sidecar.pid";
  return folder / "sidecar.pid";
}

void kill_child(AppState& state) {
  state.child.with([](std::optional<ChildProcess>& slot) {
    auto child = std::exchange(slot, std::nullopt);
    if (!child || child->pid <= 0) return;
    ::kill(-child->pid, SIGTERM);
    ::kill(child->pid, SIGTERM);
    for (int i = 0; i < 20; ++i) {
      if (::kill(child->pid, 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-child->pid, SIGKILL);
    ::kill(child->pid, SIGKILL);
    int status = 0;
    (void)::waitpid(child->pid, &status, 0);
  });
}

}  // namespace quillory::service
