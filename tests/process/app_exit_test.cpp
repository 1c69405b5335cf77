// The whole app with its real services: every way out stops the workbench and removes
// sidecar.pid, and a service orphaned by a killed app is stopped by the next start.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/config/app_config.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillory {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only asks whether the process exists. The guard matters because
// kill reads 0 and negative numbers as process groups, so an unread pid of 0 would count as alive.
// A process that has ended but was not reaped still counts as alive.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

using quillory::testing::eventually;

// Gives 0 when the file is missing, empty or does not start with a number, so callers can poll it
// before the service exists.
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

class AppExitTest : public ::testing::Test {
 protected:
  // Set in the test's own environment, so it reaches both the in-process app and the children that
  // launch() spawns with environ.
  void SetUp() override { ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1); }
  std::filesystem::path pid_file() const { return temp_ / "Quillory" / "sidecar.pid"; }
  quillory::testing::TempDir temp_;
};

TEST_F(AppExitTest, TrayQuitAndExitRequestsLeaveNoService) {
  for (std::string how : {"tray-quit", "request_exit"}) {
    platform::HeadlessApp app;
    std::filesystem::create_directories(temp_ / "res");
    std::error_code ignored;
    // The second pass finds the link already there; the error_code overload keeps that from
    // throwing.
    std::filesystem::create_directory_symlink(
        std::filesystem::path(QUILLORY_SOURCE_DIR) / "dev" / "workbench",
        temp_ / "res" / "workbench", ignored);
    app.set_resources_dir(temp_ / "res");
    app.start(shell::make_handlers(shell::default_services()), {config::main_window_options()});
    ASSERT_TRUE(app.wait_setup());
    // The service starts in the background; main follows once it answers.
    ASSERT_TRUE(eventually(
        [&] { return !app.requests("navigate").empty() || !app.dialogs().empty(); }, 30s));
    ASSERT_TRUE(shell::app_state(app)->service.child.get())
        << how << ": " << (app.dialogs().empty() ? "" : app.dialogs()[0].text);
    // Copied while the app still runs, because the pid is needed after the exit.
    pid_t service = shell::app_state(app)->service.child.get()->pid;
    ASSERT_TRUE(alive(service));
    ASSERT_TRUE(std::filesystem::exists(pid_file()));
    EXPECT_EQ(app.window("main")->url,
              "http://127.0.0.1:" + std::to_string(shell::app_state(app)->service.port.get()) +
                  "/?desktop=1");
    if (how == "tray-quit")
      app.fire_menu("tray-quit");
    else
      app.request_exit(0);
    EXPECT_EQ(app.wait_exit(), 0);
    // Not polled: the service must already be stopped when wait_exit returns.
    EXPECT_FALSE(alive(service)) << how;
    EXPECT_FALSE(std::filesystem::exists(pid_file())) << how;
  }
}

class AppProcessTest : public AppExitTest {
 protected:
  pid_t launch() {
    std::string program = std::string(QUILLORY_BINARY_DIR) + "/quillory";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; any failure becomes pid 0,
    // which the callers' ASSERT_GT catches.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
  }
  // The service the app started, once it answers (its pid is in sidecar.pid meanwhile).
  pid_t wait_for_service(pid_t previous = 0) {
    pid_t service = 0;
    // After a killed app the file can still name the old service, so `previous` is passed over
    // until another pid is written.
    eventually([&] {
      service = read_pid(pid_file());
      return service != 0 && service != previous && alive(service);
    });
    return service;
  }
  // Returns the raw wait status, to be read with WIFEXITED. After about 20 s (1000 rounds of 20
  // ms) the app is killed and reaped, and the -1 returned fails WIFEXITED.
  int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

TEST_F(AppProcessTest, SigtermRunsTheExitHandling) {
  pid_t app = launch();
  ASSERT_GT(app, 0);
  pid_t service = wait_for_service();
  ASSERT_GT(service, 0);
  ::kill(app, SIGTERM);
  int status = wait_exit(app);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Polled, since the service is not this process's child and may linger briefly until the system
  // reaps it.
  EXPECT_TRUE(eventually([&] { return !alive(service); }, 3s));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

// TERM while the start-up still waits for the service is not lost: once the step returns the
// app runs the exit handling and leaves no service behind.
TEST_F(AppProcessTest, SigtermDuringStartUpEndsTheAppWithoutAService) {
  pid_t app = launch();
  ASSERT_GT(app, 0);
  pid_t service = 0;
  // Waits only for a pid in the file, not for a service that answers, so the signal lands as early
  // in the start-up as possible.
  ASSERT_TRUE(eventually([&] { return (service = read_pid(pid_file())) != 0; }))
      << "the service was never started";
  ::kill(app, SIGTERM);
  int status = wait_exit(app);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] { return !alive(service); }, 3s));
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

TEST_F(AppProcessTest, ServiceOrphanedByAKilledAppIsStoppedByTheNextStart) {
  pid_t first_app = launch();
  ASSERT_GT(first_app, 0);
  pid_t orphan = wait_for_service();
  ASSERT_GT(orphan, 0);
  ::kill(first_app, SIGKILL);
  wait_exit(first_app);
  // SIGKILL cannot be caught, so no exit handling ran.
  ASSERT_TRUE(alive(orphan));  // nobody stopped it

  pid_t second_app = launch();
  ASSERT_GT(second_app, 0);
  pid_t fresh = wait_for_service(orphan);
  EXPECT_GT(fresh, 0);
  EXPECT_TRUE(eventually([&] { return !alive(orphan); }, 5s));
  ::kill(second_app, SIGTERM);
  wait_exit(second_app);
  EXPECT_TRUE(eventually([&] { return !alive(fresh); }, 3s));
  // Cleans up when the expectation above failed, so no stray service outlives the test.
  if (alive(orphan)) ::kill(orphan, SIGKILL);
}

TEST_F(AppProcessTest, StartUpFailureIsReportedOnStandardError) {
  // A regular file stands where the data folder should be, so creating anything below it fails
  // with "not a directory".
  std::ofstream(temp_ / "not-a-folder") << "x";
  ::setenv("XDG_DATA_HOME", (temp_ / "not-a-folder").c_str(), 1);
  // The order of the redirections matters: standard error takes over the pipe first, then standard
  // output alone is discarded.
  std::string command = std::string(QUILLORY_BINARY_DIR) + "/quillory 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string err;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) err += buffer;
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(err.find("无法启动Quillory"), std::string::npos) << err;
  EXPECT_NE(err.find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos)
      << err;
}

}  // namespace
}  // namespace quillory
