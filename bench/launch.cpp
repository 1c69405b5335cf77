// Start-up and restart costs of the workbench launch, medians over several runs.
//   (a) the stand-in alone: exec of node to its first healthy /api/health
//   (b) the shell (headless backend, real services): process start to the main window's
//       navigation to the workbench
//   (c) a restart (spawn_workbench over a running service) and its parts
// usage: bench_launch [runs]   (run from the build folder: it uses ./resources/workbench)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/app_config.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/node_runtime.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "platform/headless/headless_app.h"

extern char** environ;

using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's samples in run order. Seven samples give
// v[3], the true middle; four give v[2], the upper of the middle two; none give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Resolved from the executable's real location, so the working directory has no influence on it.
std::filesystem::path workbench_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources" / "workbench";
}

// (a) node server.js alone.
double standalone_once(const std::filesystem::path& node) {
  // Lands in 20000 to 39999: a rand() of 45001 gives 25001.
  auto port = 20000 + (rand() % 20000);
  std::string port_env = "PORT=" + std::to_string(port);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(port_env);
  env_text.push_back("ZOLVEK_DESKTOP=1");
  env_text.push_back("LAN_HOST=127.0.0.1");
  std::vector<char*> envp;
  // The pointers refer into env_text, so they are taken only after its last push_back; a later one
  // could move the strings and leave envp dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = node.string(), script = (workbench_dir() / "server.js").string();
  char* argv[] = {program.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Building the environment is left out of the time. The 2 ms sleep between polls limits how
  // finely the healthy moment is seen.
  auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  while (!service::http_json(static_cast<std::uint16_t>(port), "/api/health"))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double took = ms_since(start);
  kill(pid, SIGTERM);
  // Collecting the child keeps a dying service from overlapping the next run; took is already
  // fixed, so the shutdown is not counted.
  waitpid(pid, nullptr, 0);
  return took;
}

// (b) the shell's start-up up to the workbench navigation.
double shell_once() {
  // The clock starts inside this process, before the headless app is constructed, so loading an
  // executable is not part of the figure.
  auto start = Clock::now();
  platform::HeadlessApp app;
  app.start(shell::make_handlers(shell::default_services()), {config::main_window_options()});
  (void)app.wait_setup();
  // The service starts in the background; main follows once it answers (or a dialog says why).
  double took = -1;
  // The wait ends on a navigation of main, on the first dialog or after 30 s; the last two leave
  // took at -1.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (took < 0 && app.dialogs().empty() && Clock::now() < give_up) {
    for (const auto& r : app.requests("navigate"))
      if (r.target == "main") took = ms_since(start);
    if (took < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (took < 0) std::fprintf(stderr, "no navigation: %zu dialogs\n", app.dialogs().size());
  app.request_exit(0);
  app.wait_exit();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/quillory-bench.XXXXXX";
  std::filesystem::path data = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto node = service::find_node();
  if (!node) {
    std::fprintf(stderr, "no node\n");
    return 1;
  }

  std::vector<double> a, b, login, stop, leftovers, restart;
  for (int i = 0; i < runs; ++i) a.push_back(standalone_once(*node));
  for (int i = 0; i < runs; ++i) b.push_back(shell_once());

  // (c) restarts on one running shell state.
  platform::HeadlessApp app;
  // Empty handlers: no setup handler starts a service here, and the spawn_workbench calls below do
  // it explicitly.
  app.start({}, {config::main_window_options()});
  (void)app.wait_setup();
  auto state = std::make_shared<shell::AppState>();
  state->service.workbench_dir = workbench_dir();
  // Both paths lie under the temporary folder, so the remove_all at the end takes them along.
  state->service.jobs_dir = data / "Quillory" / "jobs";
  state->service.config_path = data / "Quillory" / "desktop.json";
  app.manage(state);
  (void)service::spawn_workbench(state->service);
  // The untimed spawn before this loop gives the first timed restart a running service to replace.
  // login_path is timed separately, outside the restart sample.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    (void)service::login_path();
    login.push_back(ms_since(t));
    t = Clock::now();
    auto port = service::spawn_workbench(state->service);
    restart.push_back(ms_since(t));
    if (!port) std::fprintf(stderr, "restart failed: %s\n", port.error().c_str());
  }
  // Times the two parts by calling them directly, in this order so that clean_leftovers runs with
  // the child already stopped. The untimed spawn at the end of each turn gives the next kill_child
  // something to stop.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    service::kill_child(state->service);
    stop.push_back(ms_since(t));
    t = Clock::now();
    service::clean_leftovers(state->service);
    leftovers.push_back(ms_since(t));
    (void)service::spawn_workbench(state->service);
  }
  // The last turn left a service running; it is stopped before its data folder is deleted.
  service::kill_child(state->service);
  app.request_exit(0);
  app.wait_exit();
  std::filesystem::remove_all(data);

  std::printf("runs: %d (medians, ms)\n", runs);
  std::printf("(a) stand-in exec -> healthy:            %8.1f\n", median(a));
  std::printf("(b) shell start -> workbench navigation: %8.1f\n", median(b));
  // A difference of two medians, not a median of paired differences: 260 and 180 print 80.
  std::printf("    (b) - (a), the shell's own cost:     %8.1f\n", median(b) - median(a));
  std::printf("(c) restart (spawn_workbench):           %8.1f\n", median(restart));
  std::printf("    stop (kill_child):                   %8.1f\n", median(stop));
  std::printf("    leftovers (clean_leftovers):         %8.1f\n", median(leftovers));
  std::printf("    login shell (one run):               %8.1f\n", median(login));
  return 0;
}
