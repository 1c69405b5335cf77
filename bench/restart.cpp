// Restart latency: spawn_workbench over a running service, by part (stop, leftovers, start,
// ready), against the floor a bare supervisor needs: the service's own stop-and-exit time (TERM
// to its group, collected at once) plus its own start (exec of node to the first healthy
// /api/health, polled every 5 ms). Medians over the runs; the goal is
// restart <= stop-and-exit + service start + 100 ms.
//   bench_restart [runs]   (from the build folder; inside scripts/with-session for the keyring)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/app_config.h"
#include "lib/service/http_client.h"
#include "lib/service/launch.h"
#include "lib/service/node_runtime.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "platform/headless/headless_app.h"

// Takes one floor sample and one restart sample per turn and prints the medians as a Markdown
// table. The floor starts and stops node directly, sharing only the health request with the real
// launch code, while the restart goes through spawn_workbench on one long-lived AppState. The
// parts of a restart come back through LaunchTimes from the very call whose total is timed. That
// state needs a successful first start before the loop, since a restart is only meaningful over a
// running service.
extern char** environ;

using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

// Clock differences and the LaunchTimes fields both convert to nanoseconds without loss, so one
// helper serves both; 1500000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy. Nine samples give v[4]; an even number gives the upper of the middle two, and an
// empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::filesystem::path workbench_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources" / "workbench";
}

// The two spans do not touch: start ends at the first healthy answer, and stop begins with a fresh
// clock reading just before TERM.
struct FloorRun {
  double start = 0;  // exec -> healthy
  double stop = 0;   // TERM -> collected
};

// The bare service: started in its own group, polled, stopped with TERM to the group.
FloorRun floor_once(const std::filesystem::path& node, const std::filesystem::path& data) {
  // A port from 20000 to 39999, picked anew for each run because the restarted service is still up
  // on its own port meanwhile.
  const int port = 20000 + (rand() % 20000);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("PORT=" + std::to_string(port));
  env_text.push_back("ZOLVEK_DESKTOP=1");
  env_text.push_back("LAN_HOST=127.0.0.1");
  // A data folder of its own keeps this instance off the files of the service running beside it.
  env_text.push_back("ZOLVEK_DATA_DIR=" + data.string());
  std::vector<char*> envp;
  // envp borrows the strings' buffers, so env_text must not grow or go away until posix_spawn has
  // returned.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = node.string(), script = (workbench_dir() / "server.js").string();
  char* argv[] = {program.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group whose id equals its pid, which is what
  // kill(-pid) below relies on. The flag on the next line is needed for the setting to take
  // effect. The benchmark stays outside that group and does not receive the TERM.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  FloorRun run;
  auto t = Clock::now();
  pid_t pid = 0;
  posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  while (!service::http_json(static_cast<std::uint16_t>(port), "/api/health"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run.start = ms(Clock::now() - t);
  t = Clock::now();
  kill(-pid, SIGTERM);
  // Blocks until the group's leader has exited, so stop covers the service's whole shutdown with
  // no polling error. Other members of the group are signalled but not waited for.
  waitpid(pid, nullptr, 0);
  run.stop = ms(Clock::now() - t);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  char tmpl[] = "/tmp/quillory-restart.XXXXXX";
  const std::filesystem::path data = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto node = service::find_node();
  if (!node) {
    std::fprintf(stderr, "bench_restart: no node\n");
    return 1;
  }

  platform::HeadlessApp app;
  // Started with empty handlers, so the only service on this state is the one spawned explicitly
  // below.
  app.start({}, {config::main_window_options()});
  (void)app.wait_setup();
  auto state = std::make_shared<shell::AppState>();
  state->service.workbench_dir = workbench_dir();
  state->service.jobs_dir = data / "Quillory" / "jobs";
  state->service.config_path = data / "Quillory" / "desktop.json";
  app.manage(state);
  // Untimed. Without a running service the first turn would measure a plain start, so a failure
  // here ends the program.
  if (auto first = service::spawn_workbench(state->service); !first) {
    std::fprintf(stderr, "bench_restart: first start failed: %s\n", first.error().c_str());
    return 1;
  }

  std::vector<double> floor_start, floor_stop, total, stop, leftovers, start, ready;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so both see the same load.
    auto f = floor_once(*node, data / "floor");
    floor_start.push_back(f.start);
    floor_stop.push_back(f.stop);

    // Fresh for each turn, so no part carries over from the turn before. options holds only a
    // pointer to times, which therefore has to outlive the call.
    service::LaunchTimes times;
    service::LaunchOptions options;
    options.times = &times;
    auto t = Clock::now();
    auto port = service::spawn_workbench(state->service, options);
    // Measured around the whole call, so it also holds whatever falls between the parts. For that
    // reason, and because each row is a median of its own, the part rows need not add up to the
    // restart row.
    total.push_back(ms(Clock::now() - t));
    if (!port) std::fprintf(stderr, "bench_restart: restart failed: %s\n", port.error().c_str());
    stop.push_back(ms(times.stop));
    leftovers.push_back(ms(times.leftovers));
    start.push_back(ms(times.start));
    ready.push_back(ms(times.ready));
  }
  // Stops the service of the last turn before the folder it works in is removed.
  service::kill_child(state->service);
  app.request_exit(0);
  app.wait_exit();
  std::filesystem::remove_all(data);

  char when[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  // The zeros are what gets printed if /proc/loadavg cannot be opened.
  double load[3] = {0, 0, 0};
  if (std::ifstream in{"/proc/loadavg"}) in >> load[0] >> load[1] >> load[2];
  // With medians of 20 for stop and 150 for start the sum is 170 and the goal 270; a restart of
  // 230 then shows 60 in the last row. The goal is met when that row is at most 100.
  const double floor_sum = median(floor_stop) + median(floor_start);
  std::printf(
      "restart over a running service; %d runs, medians in ms; %s; %u cores; load %.2f %.2f "
      "%.2f\n\n",
      runs, when, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::printf("| part | ms |\n|---|---:|\n");
  std::printf("| stop (kill_child) | %.1f |\n", median(stop));
  std::printf("| leftovers (clean_leftovers) | %.1f |\n", median(leftovers));
  std::printf("| start (settings, port, Node, data dir, env, spawn) | %.1f |\n", median(start));
  std::printf("| ready (wait_ready) | %.1f |\n", median(ready));
  std::printf("| **restart (spawn_workbench)** | **%.1f** |\n", median(total));
  std::printf("| floor: service stop-and-exit (TERM to group, collected) | %.1f |\n",
              median(floor_stop));
  std::printf("| floor: service start (exec -> healthy) | %.1f |\n", median(floor_start));
  std::printf("| goal: stop-and-exit + service start + 100 | %.1f |\n", floor_sum + 100);
  std::printf("| restart - (stop-and-exit + service start) | %.1f |\n", median(total) - floor_sum);
  return 0;
}
