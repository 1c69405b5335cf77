// A release proves itself: the rule that judges its first start, and the previous version's guard
// with real bundles and real processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixtures.h"
#include "lib/updates/install.h"
#include "lib/updates/qualify.h"
#include "lib/updates/recovery.h"
#include "support/poll.h"

// Checks the guard that watches a new version's first start, at two levels. The table feeds
// hand-made facts to judge_start and compares its verdicts, with no process involved. GuardTest
// then installs a 0.2.0 package whose executable is a shell script over a 0.1.0 bundle, spawns the
// guard from the kept copy and reads the outcome from files and exit statuses. The script appends
// to a starts file and to the record in the staging folder, and the guard acts on that record.
// Each guard case has to begin with install_new, which rebuilds the bundles and resets the count.
extern char** environ;

namespace quillory::updates {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using Kind = EntryKind;

// Hidden names are listed too, so a leftover .quillory-update.* folder makes a comparison with
// just "Quillory" fail. The sort is needed because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

TEST(QualifyRuleTest, Table) {
  using V = GuardVerdict;
  using E = StartEnd;
  struct Case {
    const char* name;
    StartFacts facts;
    GuardVerdict expected;
  };
  // Builds a row's facts from the StartFacts defaults plus a 30 s bound and two tries, so a row
  // states only what differs from a start that has just begun.
  const auto facts = [](auto&& change) {
    StartFacts f;
    f.bound = 30s;
    f.tries = 2;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"just started", facts([](StartFacts&) {}), V::wait},
      {"shell and service, page still loading", facts([](StartFacts& f) {
         // Two of the three stages at 10 s of 30 s: nothing has failed yet, so the guard keeps
         // waiting for the page.
         f.shell = f.service = true;
         f.elapsed = 10s;
       }),
       V::wait},
      {"qualified", facts([](StartFacts& f) { f.shell = f.service = f.page = true; }),
       V::qualified},
      {"qualified, then quit", facts([](StartFacts& f) {
         f.shell = f.service = f.page = f.quit_asked = true;
         f.end = E::exited;
       }),
       V::qualified},
      {"qualified just before the bound", facts([](StartFacts& f) {
         // 31 s is past the 30 s bound, yet all three stages are recorded. Proof of a good start
         // has to be weighed before the time-out, or a slow but working version would be rolled
         // back.
         f.shell = f.service = f.page = true;
         f.elapsed = 31s;
       }),
       V::qualified},
      {"a page without a service is no proof", facts([](StartFacts& f) {
         // The bound is inclusive: 30 s elapsed of 30 s is already a time-out, while the 29,999 ms
         // row below still waits.
         f.shell = f.page = true;
         f.elapsed = 30s;
       }),
       V::restore},
      {"exits at start, first try", facts([](StartFacts& f) {
         f.end = E::exited;
         f.exit_status = 1;
       }),
       V::start_again},
      {"exits at start, second try", facts([](StartFacts& f) {
         // failures_before leaves out the end being judged: 1 earlier failure + this one = 2,
         // which uses up both tries. The row above has 0 + 1 = 1, so one more start is allowed.
         f.end = E::exited;
         f.exit_status = 1;
         f.failures_before = 1;
       }),
       V::restore},
      {"exits 0 without the user asking", facts([](StartFacts& f) {
         // Without quit_asked even a clean exit counts as a failed start, so the status alone
         // can't decide.
         f.shell = true;
         f.end = E::exited;
       }),
       V::start_again},
      {"crashes once", facts([](StartFacts& f) {
         f.shell = f.service = true;
         f.end = E::crashed;
         f.exit_status = 128 + SIGSEGV;
       }),
       V::start_again},
      {"crashes twice", facts([](StartFacts& f) {
         f.end = E::crashed;
         f.exit_status = 128 + SIGSEGV;
         f.failures_before = 1;
       }),
       V::restore},
      {"quit by the user", facts([](StartFacts& f) {
         f.shell = f.quit_asked = true;
         f.end = E::exited;
       }),
       V::user_quit},
      {"quit by the user after a crash", facts([](StartFacts& f) {
         f.shell = f.quit_asked = true;
         f.end = E::exited;
         f.failures_before = 1;
       }),
       V::user_quit},
      {"asked to quit but crashed on the way", facts([](StartFacts& f) {
         // A crash outweighs the request to quit. It counts as a failure, and 1 + 1 reaches the
         // two tries.
         f.shell = f.quit_asked = true;
         f.end = E::crashed;
         f.exit_status = 128 + SIGABRT;
         f.failures_before = 1;
       }),
       V::restore},
      {"asked to quit but failed", facts([](StartFacts& f) {
         // The request to quit excuses only an exit with status 0; with status 1 this is a first
         // failure.
         f.quit_asked = true;
         f.end = E::exited;
         f.exit_status = 1;
       }),
       V::start_again},
      {"ended by a signal passed on (a logout)", facts([](StartFacts& f) {
         // A signal the guard passed on ends the app just as a crash would, here with 128 + 15 =
         // 143. signal_passed keeps it from being counted, even with an earlier failure on record.
         f.signal_passed = true;
         f.end = E::crashed;
         f.exit_status = 128 + SIGTERM;
         f.failures_before = 1;
       }),
       V::user_quit},
      {"time-out", facts([](StartFacts& f) {
         f.shell = f.service = true;
         f.elapsed = 30s;
       }),
       V::restore},
      {"one moment before the time-out", facts([](StartFacts& f) { f.elapsed = 29'999ms; }),
       V::wait},
      {"time-out counts from the first start", facts([](StartFacts& f) {
         // elapsed runs on across restarts, so a second try does not get a fresh 30 s.
         f.failures_before = 1;
         f.elapsed = 45s;
       }),
       V::restore},
      {"three tries allowed", facts([](StartFacts& f) {
         // The limit comes from the facts, not from a constant: 1 + 1 = 2 is still below 3, so the
         // version is started again.
         f.tries = 3;
         f.end = E::exited;
         f.exit_status = 3;
         f.failures_before = 1;
       }),
       V::start_again},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict_name(judge_start(c.facts)), verdict_name(c.expected)) << c.name;
}

// The previous bundle (the guard's executable) and a new one whose executable is `script`,
// installed as the updater installs: the previous one kept beside it.
class GuardTest : public ::testing::Test {
 protected:
  // Leaves 0.2.0 in place with 0.1.0 kept in the staging folder. The 0.1.0 executable is replaced
  // by a real stub program because the guard runs from that kept copy. It returns void since the
  // ASSERT macros need that.
  void install_new(const std::string& script) {
    fs::remove_all(apps_);
    bundle_ = make_bundle(apps_, "0.1.0");
    fs::copy_file(fs::path(QUILLORY_BINARY_DIR) / "tests/qualify_stub", bundle_ / "quillory",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bundle_ / "quillory", fs::perms(0755));
    auto entries = bundle_entries("0.2.0");
    for (auto& e : entries)
      if (e.path == "Quillory/quillory") e.content = "#!/bin/sh\n" + script;
    write_package(package_, entries);
    // Passing the version is what makes the install keep the previous bundle; without it
    // find_kept_bundle would find nothing.
    ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops(), "0.2.0"));
    auto kept = find_kept_bundle(bundle_);
    ASSERT_TRUE(kept);
    kept_ = *kept;
    // Cases share one fixture, so the starts of the previous script must not be counted for this
    // one.
    fs::remove(starts_);
  }

  // The restart's command, with the test's bound, started as its own process.
  pid_t start_guard(std::chrono::milliseconds bound) {
    // While a bundle is kept, the command has three words: the kept executable, the guard flag and
    // the staging folder. The bound in milliseconds is added as a fourth.
    auto command = restart_command(bundle_ / "quillory");
    EXPECT_EQ(command.size(), 3u);
    if (command.size() != 3) return -1;
    EXPECT_EQ(command[0], (kept_.copy / "quillory").string());
    command.push_back(std::to_string(bound.count()));
    std::vector<char*> argv;
    // The pointers lead into the strings of command, so they are taken only after the last
    // push_back, and command must outlive the spawn.
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // comparison with 0.
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal n is reported as 128 + n, the form the table's exit_status values use too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // One line per start; a missing file means the script never ran and gives 0.
  int starts() const {
    auto text = read_text(starts_);
    return text ? static_cast<int>(std::ranges::count(*text, '\n')) : 0;
  }
  // Lines of the script that note a start and write stages to the install's record.
  std::string note_start() const { return "echo start >>" + quote(starts_.string()) + "\n"; }
  // The script finds the record from its own path: from apps/Quillory it goes up to apps and into
  // the staging folder there. Names are separated by spaces and written one per line, in the order
  // given.
  static std::string stages(const std::string& names) {
    return "for r in \"$(dirname \"$0\")\"/../.quillory-update.*/record; do for s in " + names +
           "; do echo $s >>\"$r\"; done; done\n";
  }

  // dir_ must stay the first member, because the paths below are initialised from it.
  TempDir dir_;
  fs::path apps_ = dir_ / "apps";
  fs::path bundle_;
  fs::path package_ = dir_ / "package.tar.gz";
  fs::path starts_ = dir_ / "starts";
  KeptBundle kept_;
};

TEST_F(GuardTest, ANewVersionThatDoesNotQualifyIsRolledBackAndThePreviousOneRuns) {
  struct Case {
    const char* name;
    std::string script;
    // Scripts that end by themselves use up both tries, so they start twice. Those that hang start
    // once, because the time-out restores at once.
    int starts;
  } cases[] = {
      {"exits at start", note_start() + "exit 3\n", 2},
      {"exits 0 at start without being asked", note_start() + "exit 0\n", 2},
      {"crashes after its shell started",
       note_start() + stages("shell service") + "kill -SEGV $$\n", 2},
      {"never qualifies (its service never answers)",
       note_start() + stages("shell") + "exec sleep 60\n", 1},
      {"never qualifies and ignores SIGTERM",
       note_start() + stages("shell service") + "trap '' TERM\nwhile :; do sleep 0.1; done\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_new(c.script);
    // The bound must be long enough for two quick failing starts and short enough that the hanging
    // scripts don't hold up the test.
    const pid_t guard = start_guard(1500ms);
    ASSERT_GT(guard, 0);
    // The guard steps aside for the restored previous version, in the same process.
    const fs::path ran = bundle_ / "ran.txt";
    ASSERT_TRUE(quillory::testing::eventually([&] { return fs::exists(ran); }, 20s))
        << "the previous version did not start again";
    // The pid in the stub's note equals the guard's, which shows that the guard replaced itself
    // instead of starting a child.
    EXPECT_EQ(read_text(ran), "ran " + std::to_string(guard) + " 0.2.0\n")
        << "the restored version runs in the guard's place and is told once";
    EXPECT_EQ(read_text(bundle_ / "resources/version.txt"), "0.1.0");
    EXPECT_EQ(read_text(bundle_ / kRefusedVersionFile), "0.2.0");
    EXPECT_FALSE(fs::exists(bundle_ / kRestoredNoticeFile));
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Quillory"}) << "nothing kept beside";
    EXPECT_EQ(starts(), c.starts);
    ::kill(guard, SIGTERM);
    // The pid spawned as the guard now belongs to the restored stub, so the signal and the wait
    // reach that program.
    EXPECT_EQ(wait_exit(guard), 0);
    // The next start is not told again.
    EXPECT_FALSE(take_restored_notice(bundle_));
  }
}

TEST_F(GuardTest, AQualifiedVersionStaysAndTheKeptBundleGoes) {
  struct Case {
    const char* name;
    std::string script;
    int starts;
    int status;
  } cases[] = {
      {"qualifies, then quits", note_start() + stages("shell service page") + "exit 0\n", 1, 0},
      {"qualifies, then runs until it ends with its own status",
       note_start() + stages("shell service page") + "sleep 0.5\nexit 4\n", 1, 4},
      {"exits once, qualifies the second time",
       note_start() + "[ \"$(wc -l <" + quote(starts_.string()) + ")\" -ge 2 ] || exit 1\n" +
           stages("shell service page") + "exit 0\n",
       2, 0},
  };
  // In the last case the first start finds one line in the starts file, fails the -ge 2 test and
  // exits 1. The second finds two lines and goes on to record all the stages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_new(c.script);
    const pid_t guard = start_guard(10s);
    ASSERT_GT(guard, 0);
    EXPECT_EQ(wait_exit(guard), c.status) << "the guard ends with the app's status";
    EXPECT_EQ(read_text(bundle_ / "resources/version.txt"), "0.2.0");
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Quillory"});
    EXPECT_FALSE(fs::exists(bundle_ / kRefusedVersionFile));
    EXPECT_EQ(starts(), c.starts);
    // With nothing kept any more, a restart runs the app directly: one word instead of three.
    EXPECT_EQ(restart_command(bundle_ / "quillory"),
              std::vector<std::string>{(bundle_ / "quillory").string()});
  }
}

TEST_F(GuardTest, AQuitByTheUserDecidesNothingAndTheNextStartIsWatched) {
  install_new(note_start() + stages("shell quit") + "exit 0\n");
  const pid_t guard = start_guard(10s);
  ASSERT_GT(guard, 0);
  EXPECT_EQ(wait_exit(guard), 0);
  EXPECT_EQ(read_text(bundle_ / "resources/version.txt"), "0.2.0");
  EXPECT_EQ(starts(), 1);
  // Still waiting: a sweep leaves it alone, and the next start hands over to the guard.
  recover_interrupted_installs(apps_);
  // A quit is no verdict, so the same staging folder must still be there for the next start to be
  // judged.
  auto kept = find_kept_bundle(bundle_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->staging, kept_.staging);
  auto handover = unwatched_start_command(bundle_ / "quillory");
  ASSERT_TRUE(handover);
  EXPECT_EQ(*handover, (std::vector<std::string>{(kept_.copy / "quillory").string(),
                                                 std::string(kGuardFlag), kept_.staging.string()}));
  // While a guard watches, the start goes on by itself.
  const int lock = ::open(kept_.staging.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  // A lock on the staging folder is how a watching guard is recognised. flock belongs to the open
  // file description, so this one conflicts with a separate open even within the same process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_FALSE(unwatched_start_command(bundle_ / "quillory"));
  EXPECT_EQ(restart_command(bundle_ / "quillory"),
            std::vector<std::string>{(bundle_ / "quillory").string()});
  ::close(lock);
}

TEST_F(GuardTest, StagesAreRecordedOnlyWhileAKeptBundleWaits) {
  install_new("exit 0\n");
  note_start_stage(bundle_ / "quillory", StartStage::shell);
  note_start_stage(bundle_ / "quillory", StartStage::page);
  EXPECT_EQ(read_text(kept_.staging / kQualifyRecord), "shell\npage\n");
  fs::remove_all(kept_.staging);
  note_start_stage(bundle_ / "quillory", StartStage::service);
  // Recording a stage must not create the staging folder again, or a later start would take it for
  // a waiting install.
  EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Quillory"});
}

TEST_F(GuardTest, OnlyAnInstallThatIsToldTheVersionKeepsThePreviousBundle) {
  fs::remove_all(apps_);
  bundle_ = make_bundle(apps_, "0.1.0");
  write_package(package_, bundle_entries("0.2.0"));
  // The elevated helper's install (no version): nothing kept, as before.
  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Quillory"});
  EXPECT_FALSE(find_kept_bundle(bundle_));
  // Without exchange (two moves) the kept copy is in the same place.
  SwapOps moves = default_swap_ops();
  // The failing exchange forces the path that swaps the bundles by two moves.
  moves.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  write_package(package_, bundle_entries("0.3.0"));
  ASSERT_TRUE(install_bundle(package_, bundle_, moves, "0.3.0"));
  auto kept = find_kept_bundle(bundle_);
  ASSERT_TRUE(kept);
  // The kept version names the release under judgement, 0.3.0, while the copy itself holds the one
  // before it, 0.2.0.
  EXPECT_EQ(kept->version, "0.3.0");
  EXPECT_EQ(read_text(kept->copy / "resources/version.txt"), "0.2.0");
  EXPECT_EQ(read_text(bundle_ / "resources/version.txt"), "0.3.0");
  // A start's sweep leaves it; a kept copy without its bundle is put back like a stranded one.
  recover_interrupted_installs(apps_);
  ASSERT_TRUE(find_kept_bundle(bundle_));
  fs::remove_all(bundle_);
  recover_interrupted_installs(apps_);
  EXPECT_EQ(read_text(bundle_ / "resources/version.txt"), "0.2.0");
  EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Quillory"});
}

TEST(QualifyTextTest, RestoredSentence) {
  // The version is passed without its "v"; the sentence adds it.
  EXPECT_EQ(restored_text("0.3.0"), "更新到 v0.3.0 后应用未能正常启动，已恢复为之前的版本。");
}

}  // namespace
}  // namespace quillory::updates
