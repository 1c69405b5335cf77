#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "lib/service/termination.h"
#include "process/service_support.h"
#include "support/temp_dir.h"

namespace quillory::service {
namespace {

namespace fs = std::filesystem;
using namespace quillory::testing;

// Replaces PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// A workbench folder of its own per test, so pgrep finds only this test's processes.
class LeftoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    fs::create_directories(tmp_ / "workbench");
    fs::copy_file(fixture("with-grandchild.js"), tmp_ / "workbench" / "server.js");
    state_.workbench_dir = tmp_ / "workbench";
    state_.jobs_dir = tmp_ / "data" / "jobs";
    state_.config_path = tmp_ / "data" / "desktop.json";
  }
  void TearDown() override {
    for (pid_t pid : started_) reap_hard(pid);
  }
  std::optional<Started> start_script(std::vector<std::string> args, StartOptions options) {
    auto s = start_node(service_script_text(state_), std::move(args), options);
    if (s) {
      started_.push_back(s->pid);
      if (s->info.contains("grandchild")) started_.push_back(s->info["grandchild"].get<pid_t>());
    }
    return s;
  }
  void write_pid_file(const std::string& text) {
    std::ofstream(sidecar_pid_path(state_), std::ios::binary) << text;
  }

  TempDir tmp_;
  ServiceState state_;
  std::vector<pid_t> started_;
};

TEST_F(LeftoverTest, MarkedLeftoverStoppedButNotItsGroup) {
  // A group leader with a member, as the app starts its service: signalling the group would
  // stop the grandchild too.
  auto leftover = start_script({std::string(kSidecarMarker)}, as_orphan_group_leader());
  ASSERT_TRUE(leftover);
  const pid_t grandchild = leftover->info["grandchild"];
  ASSERT_EQ(group_of(leftover->pid), leftover->pid);
  ASSERT_EQ(group_of(grandchild), leftover->pid);
  write_pid_file(std::to_string(leftover->pid) + "\n");

  clean_leftovers(state_);

  EXPECT_TRUE(wait_gone(leftover->pid));
  EXPECT_FALSE(process_gone(grandchild)) << "only the leftover itself is signalled";
  EXPECT_FALSE(fs::exists(sidecar_pid_path(state_)));
}

TEST_F(LeftoverTest, FoundThroughPgrepWithoutPidFile) {
  auto leftover = start_script({std::string(kSidecarMarker)}, as_orphan());
  ASSERT_TRUE(leftover);
  clean_leftovers(state_);
  EXPECT_TRUE(wait_gone(leftover->pid));
}

TEST_F(LeftoverTest, UnmarkedCopyStoppedOnlyWhenHealthSaysDesktop) {
  struct Case {
    const char* desktop;
    bool stopped;
  } cases[] = {{"0", false}, {"1", true}};
  for (const auto& c : cases) {
    auto copy = start_script({}, as_orphan({{"ZOLVEK_DESKTOP", c.desktop}}));
    ASSERT_TRUE(copy);
    const pid_t pid = copy->pid;
    EXPECT_EQ(is_desktop_sidecar(pid, service_script_text(state_)), c.stopped) << c.desktop;
    clean_leftovers(state_);
    if (c.stopped) {
      EXPECT_TRUE(wait_gone(pid)) << c.desktop;
    } else {
      EXPECT_FALSE(process_gone(pid)) << c.desktop;
    }
    reap_hard(pid);
  }
}

// A marked service that runs another script than this app's: pgrep cannot find it, so only
// sidecar.pid names it.
TEST_F(LeftoverTest, MarkedServiceOfAnotherScriptIsFoundOnlyThroughThePidFile) {
  for (bool listed : {false, true}) {
    auto other =
        start_node(fixture("with-grandchild.js"), {std::string(kSidecarMarker)}, as_orphan());
    ASSERT_TRUE(other);
    started_.insert(started_.end(), {other->pid, other->info["grandchild"].get<pid_t>()});
    if (listed) write_pid_file(std::to_string(other->pid));
    clean_leftovers(state_);
    if (listed) {
      EXPECT_TRUE(wait_gone(other->pid)) << "named by sidecar.pid";
    } else {
      EXPECT_FALSE(process_gone(other->pid)) << "not named anywhere";
    }
    reap_hard(other->pid);
  }
}

// Without the kill tool, leftovers are still stopped: Linux signals them through pidfds.
TEST_F(LeftoverTest, StoppedWithoutTheKillTool) {
  auto leftover = start_script({std::string(kSidecarMarker)}, as_orphan());
  ASSERT_TRUE(leftover);
  write_pid_file(std::to_string(leftover->pid));
  const TempDir bin;
  for (const char* tool : {"pgrep", "ps", "lsof"}) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
      if (fs::exists(std::string(dir) + tool)) {
        fs::create_symlink(std::string(dir) + tool, bin.path() / tool);
        break;
      }
    }
  }
  ScopedPath path(bin.path().string());
  EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(leftover->pid)));
  clean_leftovers(state_);
  EXPECT_TRUE(wait_gone(leftover->pid));
}

TEST_F(LeftoverTest, UnrelatedProcessInPidFileLeftAlone) {
  auto other = start_node(fixture("ignore-term.js"), {});  // neither marker nor script path
  ASSERT_TRUE(other);
  started_.push_back(other->pid);
  write_pid_file(std::to_string(other->pid));
  EXPECT_FALSE(is_desktop_sidecar(other->pid, service_script_text(state_)));
  clean_leftovers(state_);
  EXPECT_FALSE(process_gone(other->pid));
  EXPECT_FALSE(fs::exists(sidecar_pid_path(state_)));
}

TEST_F(LeftoverTest, MissingOrMalformedPidFileIsFine) {
  for (const char* text : {"abc", "-5", "", "4294967295", "0"}) {
    write_pid_file(text);
    clean_leftovers(state_);
    EXPECT_FALSE(fs::exists(sidecar_pid_path(state_))) << text;
  }
  clean_leftovers(state_);  // no file at all
  EXPECT_FALSE(fs::exists(sidecar_pid_path(state_)));
}

// The own-pid rule, checked in a copy of this program that looks exactly like a leftover:
// its command line carries the marker and its pid is in sidecar.pid.
TEST(OwnPidTest, NeverSignalled) {
  if (std::getenv("QUILLORY_OWN_PID_CHILD")) {
    TempDir tmp;
    ServiceState state;
    state.workbench_dir = tmp.path();
    state.jobs_dir = tmp.path() / "jobs";
    state.config_path = tmp.path() / "desktop.json";
    std::ofstream(sidecar_pid_path(state)) << getpid();
    ASSERT_TRUE(is_desktop_sidecar(static_cast<std::uint32_t>(getpid()), "unused"));
    clean_leftovers(state);
    terminate_pid_with_group(static_cast<std::uint32_t>(getpid()), false);
    std::printf("{\"pid\":%d}\n", getpid());
    std::fflush(stdout);
    (void)std::freopen("/dev/null", "w", stdout);  // the parent stops reading after that line
    return;
  }
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto child =
      start_process({self, "--gtest_filter=OwnPidTest.NeverSignalled", std::string(kSidecarMarker)},
                    with_env({{"QUILLORY_OWN_PID_CHILD", "1"}}));
  ASSERT_TRUE(child) << "the copy did not survive its own clean-up";
  int status = 0;
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class KillChildTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) reap_hard(pid);
  }
  ServiceState state_;
  std::vector<pid_t> started_;
};

TEST_F(KillChildTest, GroupStopReachesGrandchild) {
  struct Case {
    const char* grandchild_ignores_term;
  } cases[] = {{"0"}, {"1"}};  // the second needs the KILL to the group
  for (const auto& c : cases) {
    auto service = start_node(
        fixture("with-grandchild.js"), {std::string(kSidecarMarker)},
        as_group_leader({{"FIXTURE_GRANDCHILD_IGNORES_TERM", c.grandchild_ignores_term}}));
    ASSERT_TRUE(service);
    const pid_t grandchild = service->info["grandchild"];
    started_.insert(started_.end(), {service->pid, grandchild});
    state_.child.set(ChildProcess{service->pid, 0});

    kill_child(state_);

    EXPECT_FALSE(state_.child.get().has_value());
    EXPECT_TRUE(process_gone(service->pid)) << "collected by kill_child";
    EXPECT_TRUE(wait_gone(grandchild)) << c.grandchild_ignores_term;
  }
}

TEST_F(KillChildTest, ServiceIgnoringTermIsForced) {
  auto service = start_node(fixture("ignore-term.js"), {}, as_group_leader());
  ASSERT_TRUE(service);
  started_.push_back(service->pid);
  state_.child.set(ChildProcess{service->pid, 0});
  kill_child(state_);
  EXPECT_TRUE(process_gone(service->pid));
}

// The stop must end with the service, not wait for the kill tool: without it the app would
// otherwise never collect the service and quit would hang.
TEST_F(KillChildTest, StopsAndCollectsWithoutTheKillTool) {
  auto service =
      start_node(fixture("with-grandchild.js"), {std::string(kSidecarMarker)}, as_group_leader());
  ASSERT_TRUE(service);
  const pid_t grandchild = service->info["grandchild"];
  started_.insert(started_.end(), {service->pid, grandchild});
  state_.child.set(ChildProcess{service->pid, 0});
  {
    ScopedPath path("/nonexistent");
    kill_child(state_);
  }
  EXPECT_FALSE(state_.child.get().has_value());
  EXPECT_TRUE(kill(service->pid, 0) != 0 && errno == ESRCH) << "stopped and collected";
  EXPECT_TRUE(wait_gone(grandchild));
}

// An empty slot, or one without a real pid, sends nothing: killpg(0) would reach our own group.
TEST_F(KillChildTest, EmptySlotOrNoPidSignalsNothing) {
  sigset_t term, old, pending;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  for (std::optional<ChildProcess> slot :
       {std::optional<ChildProcess>(), std::optional(ChildProcess{0, 0}),
        std::optional(ChildProcess{-1, 0})}) {
    state_.child.set(slot);
    kill_child(state_);
    EXPECT_FALSE(state_.child.get().has_value());
  }
  sigpending(&pending);
  const bool term_sent = sigismember(&pending, SIGTERM);
  if (term_sent) {
    int taken = 0;
    sigwait(&term, &taken);  // do not let it end the test program
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(term_sent) << "a stop sequence ran for no process";
}

TEST(PidIsAliveTest, LiveCollectedAndOutOfRange) {
  EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(pid_is_alive(0));
  // The kill tool would read this as -1 (every process) and succeed.
  EXPECT_FALSE(pid_is_alive(4294967295u));
  EXPECT_FALSE(pid_is_alive(2147483648u));
  auto gone = start_node(fixture("ignore-term.js"));
  ASSERT_TRUE(gone);
  kill(gone->pid, SIGKILL);
  // Ended but not yet collected: its pidfd says it has ended.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(gone->pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(gone->pid))) << "a zombie has ended";
  waitpid(gone->pid, nullptr, 0);
  EXPECT_FALSE(pid_is_alive(static_cast<std::uint32_t>(gone->pid)));
}

TEST(ListeningPortsTest, PortsOfTheProcessWithFallbackTool) {
  auto service = start_node(fixture("silent.js"));
  ASSERT_TRUE(service);
  const auto pid = static_cast<std::uint32_t>(service->pid);
  const std::uint16_t port = service->info["port"];
  EXPECT_EQ(listening_ports(pid), std::vector<std::uint16_t>{port});
  EXPECT_EQ(listening_ports(pid, {"/nonexistent/lsof", "lsof"}), std::vector<std::uint16_t>{port});
  EXPECT_TRUE(listening_ports(pid, {"/nonexistent/lsof"}).empty());
  reap_hard(service->pid);
}

}  // namespace
}  // namespace quillory::service
