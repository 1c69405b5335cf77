// The service's process group ends with the app, however the app ends: a shell killed outright
// takes its service, and what the service started, with it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/service/launch.h"
#include "lib/service/termination.h"
#include "process/service_support.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool group_alive(pid_t group) {
  return ::kill(-group, 0) == 0;
}

bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As a server binds: connections the service closed may linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// A workbench whose service and its grandchild both ignore TERM.
class ServiceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "workbench");
    std::ofstream(temp_.path() / "workbench" / "server.js")
        << "process.on('SIGTERM', () => {});\n"
        << "process.env.FIXTURE_GRANDCHILD_IGNORES_TERM = '1';\n"
        << "require(" << nlohmann::json(quillory::testing::fixture("with-grandchild.js")).dump()
        << ");\n";
    state_.workbench_dir = temp_.path() / "workbench";
    state_.jobs_dir = temp_.path() / "data" / "jobs";
    state_.config_path = temp_.path() / "data" / "desktop.json";
    options_.ready_deadline = 15s;
  }
  void TearDown() override { kill_child(state_); }

  quillory::testing::TempDir temp_;
  ServiceState state_;
  LaunchOptions options_;
};

TEST_F(ServiceGuardTest, AShellKilledOutrightTakesItsServiceGroupWithIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The shell: starts the service, says which one, and waits to be killed.
    ::close(report[0]);
    auto port = spawn_workbench(state_, options_);
    int values[2] = {port ? state_.child.get()->pid : -1, port ? *port : 0};
    (void)!::write(report[1], values, sizeof values);
    while (true) ::pause();
  }
  ::close(report[1]);
  int values[2] = {0, 0};
  const bool reported = ::read(report[0], values, sizeof values) == sizeof values;
  ::close(report[0]);
  if (!reported || values[0] <= 0) {
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    FAIL() << "the shell did not get its service running";
  }
  const pid_t service = values[0];
  const auto port = static_cast<std::uint16_t>(values[1]);
  ASSERT_TRUE(group_alive(service));

  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  const bool gone = quillory::testing::eventually([&] { return !group_alive(service); }, 10s);
  if (!gone) ::kill(-service, SIGKILL);
  EXPECT_TRUE(gone) << "the service's group outlived the shell";
  EXPECT_TRUE(quillory::testing::eventually([&] { return port_free(port); }, 5s));
}

TEST_F(ServiceGuardTest, AServiceStartedFromAThreadThatEndsKeepsRunning) {
  std::optional<Result<std::uint16_t>> port;
  std::thread([&] { port = spawn_workbench(state_, options_); }).join();
  ASSERT_TRUE(port && *port) << (port ? port->error() : "");
  const pid_t service = state_.child.get()->pid;
  // Well past a guard's whole TERM-to-KILL run, had the thread's end set it off.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(group_alive(service)) << "the service ended with the thread that started it";
}

TEST_F(ServiceGuardTest, ACleanStopReleasesTheGuard) {
  auto port = spawn_workbench(state_, options_);
  ASSERT_TRUE(port) << port.error();
  const auto child = *state_.child.get();
  ASSERT_GT(child.guard, 0);
  EXPECT_EQ(::kill(child.guard, 0), 0);
  stop_service(state_);
  EXPECT_NE(::kill(child.guard, 0), 0) << "the guard outlived a clean stop";
  // The killed grandchild is collected by whoever adopted it, a moment later.
  EXPECT_TRUE(quillory::testing::eventually([&] { return !group_alive(child.pid); }, 10s));
  EXPECT_FALSE(fs::exists(sidecar_pid_path(state_)));
}

}  // namespace
}  // namespace quillory::service
