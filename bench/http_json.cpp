// Round trip of http_json (GET /api/health on loopback, one connection per request) against
//   - the stand-in workbench under node (the real peer), and
//   - a minimal in-process server (the client's own cost),
// next to libcurl doing the same fresh-connection GET, and the curl command (its own
// time_total, and the wall time of running it).
// usage: bench_http_json [benchmark flags]   e.g. --benchmark_repetitions=10
// (run from the build folder after building `quillory`, or from the source root)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "host/service_host.h"
#include "lib/service/http_client.h"
#include "lib/service/run_tool.h"

extern char** environ;

using namespace quillory;
using namespace quillory::service;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t g_node_port = 0;
std::uint16_t g_inproc_port = 0;

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

UniqueFd listen_any() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd.get(), 128);
  return fd;
}

// Answers every connection with a fixed health reply and closes it.
class InprocServer {
 public:
  InprocServer() : listener_(listen_any()), port_(bound_port(listener_.get())) {
    thread_ = std::thread([this] {
      const std::string body = R"({"ok":true,"desktop":true})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (;;) {
        UniqueFd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c || stop_) return;
        char buf[2048];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~InprocServer() {
    stop_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stand-in workbench on a free port; 0 when it does not come up.
pid_t start_workbench(std::uint16_t& port) {
  std::uint16_t chosen;
  {
    auto probe = listen_any();
    chosen = bound_port(probe.get());
  }
  // The build folder holds resources/workbench beside the executables, as an install does.
  std::string script = "dev/workbench/server.js";
  if (auto exe = quillory::host::executable_path()) {
    auto beside = exe->parent_path() / "resources" / "workbench" / "server.js";
    if (std::filesystem::exists(beside)) script = beside.string();
  }
  const std::string data = "/tmp/quillory-bench-http-" + std::to_string(getpid());
  setenv("PORT", std::to_string(chosen).c_str(), 1);
  setenv("LAN_HOST", "127.0.0.1", 1);
  setenv("ZOLVEK_DESKTOP", "1", 1);
  setenv("ZOLVEK_DATA_DIR", data.c_str(), 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", 01, 0);
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  for (int i = 0; i < 100; ++i) {
    if (http_json(chosen, "/api/health")) {
      port = chosen;
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}

void BM_HttpJson(benchmark::State& state, std::uint16_t* port) {
  if (*port == 0) {
    state.SkipWithError("server not running");
    return;
  }
  for (auto _ : state) {
    auto value = http_json(*port, "/api/health");
    if (!value) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(value);
  }
}

std::size_t sink(char*, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(size * count, ' ');
  return size * count;
}

// libcurl with a fresh handle per request: the same connection-per-request exchange.
void BM_Libcurl(benchmark::State& state, std::uint16_t* port) {
  if (*port == 0) {
    state.SkipWithError("server not running");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/health";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(curl);
  }
}

BENCHMARK_CAPTURE(BM_HttpJson, workbench_node, &g_node_port)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Libcurl, workbench_node, &g_node_port)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HttpJson, inprocess, &g_inproc_port)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Libcurl, inprocess, &g_inproc_port)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The curl command on the same endpoint: its own time_total and the wall time of a run.
void curl_command(std::uint16_t port, const char* label) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  ToolOptions capture;
  capture.out = Output::capture;
  std::vector<double> total, wall;
  for (int i = 0; i < 30; ++i) {
    auto start = Clock::now();
    auto run = run_tool("curl", {"-s", "-o", "/dev/null", "-w", "%{time_total}", url}, capture);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!run || run->exit_status != 0) {
      std::printf("curl (%s): not available\n", label);
      return;
    }
    total.push_back(std::atof(run->out.c_str()) * 1e6);
  }
  std::printf("curl command (%s, 30 runs): median time_total %.0f us, median wall %.0f us\n", label,
              median(total), median(wall));
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  InprocServer inproc;
  g_inproc_port = inproc.port();
  pid_t node = start_workbench(g_node_port);
  if (!node) std::printf("stand-in workbench did not start; its rows are skipped\n");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (node) curl_command(g_node_port, "workbench_node");
  curl_command(g_inproc_port, "inprocess");

  if (node) {
    kill(node, SIGTERM);
    waitpid(node, nullptr, 0);
  }
  curl_global_cleanup();
  return 0;
}
