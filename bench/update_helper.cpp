// What running the updater in a helper process costs and how fast a quit ends it, with the real
// executable (build/quillory beside this program) in its helper mode:
//   - a check whose connection is refused at once, in this process and through the helper (the
//     helper's start, its module load and its answer are the difference);
//   - a stop request during a download whose server never answers: the time until the helper
//     is gone and collected.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/config/app_config.h"
#include "lib/updates/helper.h"
#include "lib/updates/update_run.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory;
using namespace quillory::updates;

fs::path own_folder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

struct Folders {
  fs::path dir;
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "quillory-bench.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "apps/Quillory");
    fs::create_directories(dir / "data");
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

UpdaterEnv helper_env() {
  UpdaterEnv env;
  env.helper = {(own_folder() / "quillory").string(), std::string(kUpdateHelperFlag)};
  return env;
}

void check_refused(benchmark::State& state, bool in_helper) {
  Folders f;
  UpdaterEnv env = in_helper ? helper_env() : UpdaterEnv{};
  for (auto _ : state) {
    PendingUpdate found;
    const std::string address = "https://127.0.0.1:1/latest.json";
    auto out = in_helper ? check_in_helper(env, address, f.dir / "apps/Quillory", true,
                                           f.dir / "data", found, {})
                         : run_check(address, config::app_version(), env, f.dir / "apps/Quillory",
                                     true, f.dir / "data", found, {});
    if (out || out.error().kind != FailureKind::connect) state.SkipWithError("not refused");
  }
}
void BM_CheckRefusedInProcess(benchmark::State& state) {
  check_refused(state, false);
}
void BM_CheckRefusedThroughHelper(benchmark::State& state) {
  check_refused(state, true);
}

// A listener that takes connections into its backlog and never answers: the TLS handshake
// waits for ever.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

void BM_StopDuringADownload(benchmark::State& state) {
  Folders f;
  SilentServer server;
  UpdaterEnv env = helper_env();
  PendingUpdate release;
  release.version = config::app_version();
  release.version_text = "9.9.9";
  release.package_url = "https://127.0.0.1:" + std::to_string(server.port) + "/package.tar.gz";
  release.bundle = f.dir / "apps/Quillory";
  for (auto _ : state) {
    std::stop_source stop;
    const fs::path work = f.dir / "work";
    fs::create_directories(work);
    std::chrono::steady_clock::time_point asked;
    std::thread quit([&] {
      // Long enough for the helper to be inside its download.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto out = install_in_helper(env, release, work, {}, stop.get_token());
    const auto ended = std::chrono::steady_clock::now();
    quit.join();
    if (out) state.SkipWithError("installed");
    // From the stop request to the helper ended and collected.
    state.SetIterationTime(std::chrono::duration<double>(ended - asked).count());
    fs::remove_all(work);
  }
}

BENCHMARK(BM_CheckRefusedInProcess)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_CheckRefusedThroughHelper)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_StopDuringADownload)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
