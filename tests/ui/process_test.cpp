// The app in a process of its own (this program in child mode) on a private session bus:
// signals and the quit item run the exit handling, a second launch hands over, restart re-runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillory::platform::gtk::testing {
namespace {

using namespace std::chrono_literals;

// A process we started, with its standard output read line by line.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env, args;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next line, or nothing at the end of output or after `limit` (a hang guard).
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        seen_.push_back(l);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until a line starting with `prefix`; returns it.
  std::optional<std::string> until(const std::string& prefix,
                                   std::chrono::milliseconds limit = 30s) {
    while (auto l = line(limit))
      if (l->starts_with(prefix)) return l;
    return std::nullopt;
  }
  // Every line up to the end of output.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (auto l = line()) out.push_back(*l);
    return out;
  }
  // Exit status once the process ended (a hang guard of 30 s, then it is killed).
  std::optional<int> wait() {
    for (int i = 0; i < 3000 && !status_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = status;
      else
        std::this_thread::sleep_for(10ms);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::optional<int> status_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The session's own bus, with its Secret Service (the watched app is not single-instance).
std::string session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return std::string("DBUS_SESSION_BUS_ADDRESS=") + (address ? address : "");
}

// A private session bus, so the single-instance name is ours alone.
class ChildApps : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::vector<std::string>{});
    auto address = bus_->line();
    ASSERT_TRUE(address) << "dbus-daemon did not start";
    address_ = *address;
  }
  void TearDown() override {
    if (bus_ && bus_->pid() > 0) {
      kill(bus_->pid(), SIGTERM);
      bus_->wait();
    }
  }
  std::unique_ptr<Process> launch(const std::string& mode, std::vector<std::string> env = {}) {
    env.push_back(std::string(kChildModeVariable) + "=" + mode);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return std::make_unique<Process>(std::vector<std::string>{"/proc/self/exe"}, env);
  }

  std::optional<Process> bus_;
  std::string address_;
};

struct EndCase {
  const char* name;
  const char* mode;
  int signal;  // 0: the mode ends the app itself
  bool exit_requested;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class AppEnds : public ChildApps, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AppEnds, WithTheExitHandlingAndWithoutHangingOnWaitingWorkers) {
  const EndCase& c = GetParam();
  auto child = launch(c.mode);
  ASSERT_TRUE(child->until(std::string(c.mode) == "dialog" ? "dialog" : "setup"))
      << joined(child->seen());
  if (c.signal) kill(child->pid(), c.signal);
  auto lines = child->rest();
  auto status = child->wait();
  ASSERT_TRUE(status) << "the app did not end\n" << joined(child->seen());
  EXPECT_EQ(*status, 0) << joined(child->seen());
  std::vector<std::string> ending;
  for (const auto& l : lines)
    if (l.starts_with("exit") || l.starts_with("ended") || l.starts_with("late"))
      ending.push_back(l);
  std::vector<std::string> expected;
  if (c.exit_requested) expected.push_back("exit_requested 0");
  expected.push_back("exit 0");
  if (c.exit_requested) expected.push_back("late task released");
  expected.push_back("ended 0 worker ran");
  EXPECT_EQ(ending, expected) << joined(child->seen());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AppEnds,
    ::testing::Values(EndCase{"term", "basic", SIGTERM, true},
                      EndCase{"int", "basic", SIGINT, true}, EndCase{"hup", "basic", SIGHUP, true},
                      EndCase{"quit_item", "menu-quit", 0, true},
                      EndCase{"session_end", "session-end", 0, true},
                      // A signal while the start-up step waits in a blocking dialog answers the
                      // dialog; the start-up had not finished, so only the exit event runs.
                      EndCase{"term_during_setup_dialog", "dialog", SIGTERM, false}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

// The display goes away under a running app (the X server ends): GDK ends the process at once,
// and the exit handling still has to stop the service and remove sidecar.pid first.
TEST_F(ChildApps, LosingTheDisplayStopsTheServiceAndRemovesItsPidFile) {
  quillory::testing::TempDir home;
  // An X server of the test's own, so ending it touches no other test.
  Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {});
  ASSERT_GT(xvfb.pid(), 0) << "Xvfb did not start";
  auto display = xvfb.line();
  ASSERT_TRUE(display && !display->empty()) << "Xvfb named no display";
  const std::filesystem::path data = home.path() / "data";
  // The session's own bus: its keyring answers the secret store at once.
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session_bus, nullptr);
  std::vector<std::string> env = {std::string(kChildModeVariable) + "=app",
                                  "DISPLAY=:" + *display,
                                  "GDK_BACKEND=x11",
                                  "HOME=" + home.path().string(),
                                  "XDG_DATA_HOME=" + data.string(),
                                  "NO_AT_BRIDGE=1",
                                  std::string("DBUS_SESSION_BUS_ADDRESS=") + session_bus};
  Process app({"/proc/self/exe"}, env);
  ASSERT_GT(app.pid(), 0);
  const auto pid_file = data / "Quillory" / "sidecar.pid";
  pid_t service = 0;
  for (int i = 0; i < 600 && service <= 0; ++i) {
    std::ifstream in(pid_file);
    long pid = 0;
    if (in >> pid) service = static_cast<pid_t>(pid);
    if (service <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(service, 0) << "the service never started";
  ASSERT_EQ(::kill(service, 0), 0) << "the service is not running";

  kill(xvfb.pid(), SIGTERM);  // the server closes every client's connection on its way out
  ASSERT_TRUE(xvfb.wait());
  auto status = app.wait();
  ASSERT_TRUE(status) << "the app outlived its display";
  EXPECT_NE(*status, 0) << "a lost display is a failure";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(service, 0) != 0;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "the service " << service << " outlived the app";
  if (!gone) ::kill(-service, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

// A start asks the service for its page once: a second request would restart the page and its
// own start work just after it appeared.
TEST_F(ChildApps, AStartRequestsTheWorkbenchPageOnce) {
  quillory::testing::TempDir home;
  const auto log = home.path() / "requests.log";
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session_bus, nullptr);
  Process app({"/proc/self/exe"},
              {std::string(kChildModeVariable) + "=app", "HOME=" + home.path().string(),
               "XDG_DATA_HOME=" + (home.path() / "data").string(), "NO_AT_BRIDGE=1",
               "WORKBENCH_REQUEST_LOG=" + log.string(),
               std::string("DBUS_SESSION_BUS_ADDRESS=") + session_bus});
  ASSERT_GT(app.pid(), 0);
  auto page_requests = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "GET /?desktop=1";
    return n;
  };
  ASSERT_TRUE(quillory::testing::eventually([&] { return page_requests() >= 1; }, 60s))
      << "the workbench page was never asked for";
  // The start's second look comes 250 ms after the first navigation; wait well past it.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(page_requests(), 1);
  kill(app.pid(), SIGTERM);
  auto status = app.wait();
  ASSERT_TRUE(status) << "the app did not end on TERM";
}

// The start-up step runs once the loop is ready, whatever the first page does: here it never
// finishes loading.
TEST_F(ChildApps, TheStartUpStepRunsWithoutWaitingForTheFirstPage) {
  auto child = launch("stalled-page");
  ASSERT_TRUE(child->until("setup")) << joined(child->seen());
  for (const auto& l : child->seen()) EXPECT_FALSE(l.starts_with("finished")) << l;
  kill(child->pid(), SIGTERM);
  child->rest();
  EXPECT_EQ(child->wait(), 0);
}

// The whole app with a service that takes seconds to answer: the splash is painted and the loop
// answers work posted to it during the wait; main goes to the workbench afterwards.
TEST_F(ChildApps, DuringASlowServiceStartTheSplashIsPaintedAndTheLoopAnswers) {
  quillory::testing::TempDir home;
  Process app({"/proc/self/exe"},
              {std::string(kChildModeVariable) + "=app-watched", "HOME=" + home.path().string(),
               "XDG_DATA_HOME=" + (home.path() / "data").string(), "NO_AT_BRIDGE=1",
               "WORKBENCH_READY_AFTER_MS=4000", session_bus()});
  ASSERT_GT(app.pid(), 0);
  auto painted = app.until("splash painted", 60s);
  ASSERT_TRUE(painted) << joined(app.seen());
  for (const auto& l : app.seen()) EXPECT_NE(l, "workbench") << "the splash was painted too late";
  long orange = 0, dark = 0;
  std::sscanf(painted->c_str(), "splash painted %ld %ld", &orange, &dark);
  EXPECT_GT(orange, 1000) << "the brand mark is not on screen";
  EXPECT_GT(dark, 200) << "no text is on screen";
  auto answered = app.until("loop answered", 60s);
  ASSERT_TRUE(answered) << joined(app.seen());
  long n = 0, of = 0;
  std::sscanf(answered->c_str(), "loop answered %ld of %ld", &n, &of);
  // Asked every 50 ms over a four-second wait; a loop held by the start would answer about once.
  EXPECT_GE(n, 10) << *answered;
  EXPECT_EQ(n, of) << *answered;
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

// TERM while the app waits for its service to answer: it ends at once, without waiting out the
// readiness deadline (8 s), and leaves no service and no sidecar.pid.
TEST_F(ChildApps, TermDuringTheReadinessWaitEndsTheAppAndTheService) {
  quillory::testing::TempDir home;
  const auto pid_file = home.path() / "data" / "Quillory" / "sidecar.pid";
  Process app({"/proc/self/exe"},
              {std::string(kChildModeVariable) + "=app-watched", "HOME=" + home.path().string(),
               "XDG_DATA_HOME=" + (home.path() / "data").string(), "NO_AT_BRIDGE=1",
               "WORKBENCH_READY_AFTER_MS=600000", session_bus()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(
      quillory::testing::eventually([&] { return std::filesystem::exists(pid_file); }, 60s));
  pid_t service = 0;
  std::ifstream(pid_file) >> service;
  ASSERT_GT(service, 0);
  std::this_thread::sleep_for(300ms);  // well inside the wait
  const auto term = std::chrono::steady_clock::now();
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - term, 5s) << "the quit waited for the service";
  EXPECT_TRUE(quillory::testing::eventually([&] { return ::kill(service, 0) != 0; }, 5s))
      << "the service outlived the app";
  ::kill(-service, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(ChildApps, AFailedStartEndsTheAppWithTheErrorAndNoExitEvents) {
  struct Case {
    const char* mode;
    std::vector<std::string> env;
    const char* error;
  } cases[] = {
      {"setup-fails", {}, "error 设置失败"},
      {"basic", {"DISPLAY=:4095"}, "error cannot open display :4095"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto child = launch(c.mode, c.env);
    auto lines = child->rest();
    EXPECT_EQ(child->wait(), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.error) << joined(lines);
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("exit")) << joined(lines);
  }
}

TEST_F(ChildApps, GeometryIsInPhysicalPixelsAtEveryScale) {
  struct Case {
    const char* scale;
    const char* expected;
  } cases[] = {
      {"1", "geometry 1440x900 logical 200,100"},
      // The 1920 × 1200 screen is 960 × 600 logical at scale 2: the window opens at its minimum.
      {"2", "geometry 2160x1400 logical 100,50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto child = launch("scale", {std::string("GDK_SCALE=") + c.scale});
    auto line = child->until("geometry");
    ASSERT_TRUE(line) << joined(child->seen());
    EXPECT_EQ(*line, c.expected);  // no window manager under Xvfb: the frame is the window
    kill(child->pid(), SIGTERM);
    child->rest();
    EXPECT_EQ(child->wait(), 0);
  }
}

TEST_F(ChildApps, ASecondLaunchHandsOverToTheRunningAppAsAReopen) {
  auto first = launch("basic");
  ASSERT_TRUE(first->until("setup")) << joined(first->seen());
  auto second = launch("basic");
  auto second_lines = second->rest();
  EXPECT_EQ(second->wait(), 0);
  for (const auto& l : second_lines)
    EXPECT_FALSE(l.starts_with("setup")) << "the second launch ran its own app";
  EXPECT_TRUE(first->until("reopen 0")) << joined(first->seen());
  kill(first->pid(), SIGTERM);
  first->rest();
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ChildApps, RestartRunsTheExitHandlingThenTheExecutableAgain) {
  auto child = launch("restart");
  auto setup = child->until("setup");
  ASSERT_TRUE(setup) << joined(child->seen());
  ASSERT_TRUE(child->until("exit_requested 0")) << joined(child->seen());
  ASSERT_TRUE(child->until("exit 0")) << joined(child->seen());
  auto again = child->until("setup");
  ASSERT_TRUE(again) << joined(child->seen());
  EXPECT_EQ(*again, *setup) << "the same process runs the executable again";
  kill(child->pid(), SIGTERM);
  child->rest();
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
