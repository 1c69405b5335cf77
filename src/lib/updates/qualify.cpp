/*
 * Runs the first start of a newly installed bundle under watch and puts the previous bundle back
 * when that start fails. The two processes share one private folder: the new app appends its
 * stages to the record there, while run_guard polls it, builds StartFacts and acts on what
 * judge_start returns. The pending mark makes a folder count as waiting, and a flock on the folder
 * shows that a guard is alive. So an install calls mark_kept_bundle first, and a start asks
 * unwatched_start_command whether it should become the guard instead.
 */
#include "lib/updates/qualify.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "host/bundle_swap.h"
#include "lib/updates/install.h"

extern char** environ;

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmallFile = 4096;
constexpr auto kPollStep = 50ms;
// Exit statuses of the guard itself.
constexpr int kGuardRefused = 2;
constexpr int kGuardBusy = 75;

// 0 means no signal waits. A signal handler may do little more than store to such a variable, so
// the loops in run_guard and follow do the actual kill. A later signal replaces one not yet passed
// on.
volatile std::sig_atomic_t g_passed_signal = 0;

void remember_signal(int signo) {
  g_passed_signal = signo;
}

// Holds a name to a single entry of its folder, since run_guard joins it to the folder above the
// staging one. The length 3 is needed because the set contains a NUL, which would otherwise end it
// after "/".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0\n", 3)) == std::string_view::npos;
}

std::string first_line(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// Writes `text` to a new file `name` in `dir_fd`, replacing any file of that name. 0 or errno.
// Written aside and renamed into place: a kill half-way never leaves the file empty (an empty
// pending mark would keep its folder for ever, found by no guard and swept by no recovery).
int write_small(int dir_fd, const char* name, std::string_view text) {
  const std::string aside = std::string(name) + ".new";
  // A leftover from an interrupted write must go first, or O_EXCL below would fail on it.
  if (::unlinkat(dir_fd, aside.c_str(), 0) != 0 && errno != ENOENT) return errno;
  UniqueFd out(
      ::openat(dir_fd, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno;
  const bool written =
      ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // A short write counts as a failure as well. The value must not be 0 here, or the rename below
  // would put an incomplete file in place.
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  // Synced before the rename, so that the final name does not come to stand for text that has not
  // reached the disk.
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  // The file is closed in either case, but an earlier error is the one reported.
  if (int closed = out.close(); err == 0) err = closed;
  if (err == 0 && ::renameat(dir_fd, aside.c_str(), dir_fd, name) != 0) err = errno;
  if (err != 0) ::unlinkat(dir_fd, aside.c_str(), 0);
  return err;
}

int write_in_folder(const fs::path& folder, std::string_view name, std::string_view text) {
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  return write_small(dir.get(), std::string(name).c_str(), text);
}

std::optional<std::string> read_in_folder(const fs::path& folder, std::string_view name) {
  auto text = read_capped(AT_FDCWD, (folder / name).c_str(), kSmallFile);
  if (!text) return std::nullopt;
  return first_line(std::move(*text));
}

// The stages one start recorded.
StartFacts read_record(int staging_fd) {
  StartFacts facts;
  auto text = read_capped(staging_fd, kQualifyRecord.data(), kSmallFile);
  if (!text) return facts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // At the last line without a newline, end is npos and end + 1 would wrap to 0, reading the
    // same text for ever; hence the separate case.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line == stage_name(StartStage::shell)) facts.shell = true;
    if (line == stage_name(StartStage::service)) facts.service = true;
    if (line == stage_name(StartStage::page)) facts.page = true;
    if (line == stage_name(StartStage::quit)) facts.quit_asked = true;
  }
  return facts;
}

// An install's private folder of ours, open and checked; its target and pending version.
struct Staging {
  UniqueFd dir;
  std::string target;
  std::string version;
};

// Refuses a folder unless it has the staging prefix, belongs to this user, and holds a target
// name, a version and a bundle at `old`. Before mark_kept_bundle has run there is no version, so
// an install still in progress is not taken for one that waits to qualify.
std::optional<Staging> open_staging(const fs::path& staging) {
  if (!staging.filename().string().starts_with(kStagingPrefix)) return std::nullopt;
  Staging s;
  // O_CLOEXEC matters for the lock that run_guard takes on this descriptor: an app that inherited
  // it would keep the folder locked after the guard had ended.
  s.dir = UniqueFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.dir) return std::nullopt;
  struct stat own {};
  if (::fstat(s.dir.get(), &own) != 0 || own.st_uid != ::geteuid()) return std::nullopt;
  auto target = read_capped(s.dir.get(), kStagingTarget.data(), kSmallFile);
  auto version = read_capped(s.dir.get(), kQualifyPending.data(), kSmallFile);
  if (!target || !version || !plain_name(*target)) return std::nullopt;
  s.target = std::move(*target);
  s.version = first_line(std::move(*version));
  if (s.version.empty() || !is_installed_bundle(staging / "old")) return std::nullopt;
  return s;
}

// True when a guard holds the folder's lock (probed without keeping it).
bool watched(const fs::path& staging) {
  const UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// Uses the executable of the kept copy, so the previous version's code does the judging and a new
// version that cannot start has no part in it.
std::vector<std::string> guard_command(const KeptBundle& kept) {
  return {(kept.copy / kBundleExecutable).string(), std::string(kGuardFlag), kept.staging.string()};
}

// The app gets the guard's environment and no arguments. The handlers set by run_guard do not
// carry over: an exec resets caught signals to their defaults.
Expected<pid_t, int> spawn(const fs::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return Unexpected<int>(err);
  return pid;
}

// Ends a start that did not qualify: SIGTERM, then SIGKILL after the grace time.
void end_start(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(kPollStep);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is for the end itself. put_back runs after it, when the
  // process no longer uses the bundle being moved.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Puts the kept copy back in place of the bundle; the failed one goes with the private folder.
bool put_back(const fs::path& staging, const fs::path& bundle, const std::string& version) {
  const fs::path kept = staging / "old";
  // Before the move, so they arrive with the bundle.
  (void)write_in_folder(kept, kRefusedVersionFile, version);
  (void)write_in_folder(kept, kRestoredNoticeFile, version);
  const fs::path apps = bundle.parent_path();
  struct stat st {};
  bool moved = false;
  if (::lstat(bundle.c_str(), &st) != 0 && errno == ENOENT) {
    moved = ::rename(kept.c_str(), bundle.c_str()) == 0;
  } else if (host::exchange_paths(kept, bundle) == 0) {
    // After the exchange the failed version lies at `old` and is removed with the private folder
    // below.
    moved = true;
  } else {
    const fs::path failed = staging / "failed";
    moved = ::rename(bundle.c_str(), failed.c_str()) == 0;
    if (moved && ::rename(kept.c_str(), bundle.c_str()) != 0) {
      (void)::rename(failed.c_str(), bundle.c_str());
      moved = false;
    }
  }
  if (!moved) return false;
  // The move is synced before the private folder is deleted, and the deletion afterwards.
  host::sync_folder(apps);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  host::sync_folder(apps);
  return true;
}

// Follows the shell's convention for a process ended by a signal: SIGTERM (15) gives 143, SIGKILL
// (9) gives 137.
int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Waits for the app that has qualified, passing termination signals on; its status is ours.
int follow(pid_t pid) {
  int status = 0;
  while (true) {
    if (int s = g_passed_signal; s != 0) {
      g_passed_signal = 0;
      ::kill(pid, s);
    }
    // The handlers are set without SA_RESTART, so a signal interrupts this wait with EINTR and the
    // loop comes round to pass it on.
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return status_of(status);
    if (done < 0 && errno != EINTR) return 1;
  }
}

}  // namespace

std::string_view stage_name(StartStage stage) {
  switch (stage) {
    case StartStage::shell:
      return "shell";
    case StartStage::service:
      return "service";
    case StartStage::page:
      return "page";
    case StartStage::quit:
      return "quit";
  }
  return "";
}

std::string_view verdict_name(GuardVerdict verdict) {
  switch (verdict) {
    case GuardVerdict::wait:
      return "wait";
    case GuardVerdict::qualified:
      return "qualified";
    case GuardVerdict::user_quit:
      return "user_quit";
    case GuardVerdict::start_again:
      return "start_again";
    case GuardVerdict::restore:
      return "restore";
  }
  return "";
}

// The order of the tests is the rule: qualifying comes before any ending, so an app that reaches
// all three stages and then crashes still qualifies. A start that has ended never gets `wait`,
// which run_guard relies on to leave its polling loop.
GuardVerdict judge_start(const StartFacts& f) {
  // All three stages, whatever happened after them.
  if (f.shell && f.service && f.page) return GuardVerdict::qualified;
  if (f.end != StartEnd::running) {
    // A quit the user asked for, or a signal from outside the app (a logout), is not the new
    // version's fault.
    if (f.signal_passed) return GuardVerdict::user_quit;
    // Exit status 0 alone is not enough: without a recorded quit the start counts as a failure.
    if (f.end == StartEnd::exited && f.exit_status == 0 && f.quit_asked)
      return GuardVerdict::user_quit;
    // With tries = 2, the first failure gives 0 + 1 >= 2, false, so the version starts again; the
    // second gives 1 + 1 >= 2 and the previous bundle returns.
    return f.failures_before + 1 >= f.tries ? GuardVerdict::restore : GuardVerdict::start_again;
  }
  // A start still running at the bound is not given another try, however few have failed.
  if (f.elapsed >= f.bound) return GuardVerdict::restore;
  return GuardVerdict::wait;
}

std::optional<KeptBundle> find_kept_bundle(const fs::path& bundle) {
  if (!is_installed_bundle(bundle)) return std::nullopt;
  const fs::path apps = bundle.parent_path();
  const std::string name = bundle.filename().string();
  DIR* dir = ::opendir(apps.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry = e->d_name;
    if (entry.starts_with(kStagingPrefix)) found.emplace_back(entry);
  }
  ::closedir(dir);
  // Several installs may have left folders here, for other bundles too, so the recorded target
  // must match this bundle's name. The first match in directory order wins.
  for (const auto& entry : found) {
    auto staging = open_staging(apps / entry);
    if (staging && staging->target == name)
      return KeptBundle{apps / entry, apps / entry / "old", staging->version};
  }
  return std::nullopt;
}

int mark_kept_bundle(const fs::path& staging, std::string_view version) {
  return write_in_folder(staging, kQualifyPending, std::string(version) + "\n");
}

// Does nothing when no kept bundle waits, and a failure is not reported. The record is opened by
// path at each stage, so the line lands in the file run_guard last put in place.
void note_start_stage(const fs::path& executable, StartStage stage) {
  const auto kept = find_kept_bundle(executable.parent_path());
  if (!kept) return;
  const UniqueFd out(::open((kept->staging / kQualifyRecord).c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return;
  const std::string line = std::string(stage_name(stage)) + "\n";
  (void)!::write(out.get(), line.data(), line.size());
}

std::vector<std::string> restart_command(const fs::path& executable) {
  if (auto kept = find_kept_bundle(executable.parent_path()); kept && !watched(kept->staging))
    return guard_command(*kept);
  return {executable.string()};
}

// Empty while a guard holds the lock. That is what lets the app started by the guard run as itself
// instead of turning into another guard.
std::optional<std::vector<std::string>> unwatched_start_command(const fs::path& executable) {
  auto kept = find_kept_bundle(executable.parent_path());
  if (!kept || watched(kept->staging)) return std::nullopt;
  return guard_command(*kept);
}

int run_guard(const fs::path& staging_path, const GuardOptions& options) {
  auto staging = open_staging(staging_path);
  if (!staging) return kGuardRefused;
  // Held while the guard lives: recoveries leave the folder alone, and a second guard steps back.
  if (::flock(staging->dir.get(), LOCK_EX | LOCK_NB) != 0) return kGuardBusy;
  const fs::path bundle = staging_path.parent_path() / staging->target;
  const fs::path program = bundle / kBundleExecutable;

  struct sigaction pass {};
  pass.sa_handler = remember_signal;
  sigemptyset(&pass.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &pass, nullptr);

  // Set once, outside the loop, so the bound covers all tries together: after a crash at 10 s, a
  // 30 s bound leaves the second start 20 s.
  const auto first_start = Clock::now();
  int failures = 0;
  while (true) {
    // Each start records afresh.
    if (int err = write_small(staging->dir.get(), kQualifyRecord.data(), ""); err != 0)
      std::fprintf(stderr, "quillory: cannot reset the start record: %s\n", std::strerror(err));
    auto child = spawn(program);
    StartFacts facts;
    // A failed spawn leaves -1, which the loop below treats as an exit with status 127, so it uses
    // up a try like a crash does.
    pid_t pid = child ? *child : -1;
    bool passed = false;
    GuardVerdict verdict = GuardVerdict::wait;
    while (true) {
      if (int s = g_passed_signal; s != 0 && pid > 0) {
        // Cleared before the kill, so a signal that arrives in between is kept for the next round.
        g_passed_signal = 0;
        ::kill(pid, s);
        passed = true;
      }
      facts = read_record(staging->dir.get());
      facts.signal_passed = passed;
      facts.failures_before = failures;
      facts.bound = options.bound;
      facts.tries = options.tries;
      facts.elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_start);
      int status = 0;
      if (pid < 0) {
        facts.end = StartEnd::exited;
        facts.exit_status = 127;
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The process has been reaped and its number may be reused; -1 keeps the code below from
        // signalling or waiting for it.
        pid = -1;
        facts.end = WIFEXITED(status) ? StartEnd::exited : StartEnd::crashed;
        facts.exit_status = status_of(status);
        // Stages written just before the end count.
        const StartFacts last = read_record(staging->dir.get());
        facts.shell = last.shell;
        facts.service = last.service;
        facts.page = last.page;
        facts.quit_asked = last.quit_asked;
      }
      verdict = judge_start(facts);
      if (verdict != GuardVerdict::wait) break;
      std::this_thread::sleep_for(kPollStep);
    }
    switch (verdict) {
      case GuardVerdict::qualified: {
        std::error_code ignored;
        // This deletes the running guard's own executable too. Linux keeps the file's contents
        // until the process ends, so following the app still works.
        fs::remove_all(staging_path, ignored);
        host::sync_folder(staging_path.parent_path());
        return pid > 0 ? follow(pid) : facts.exit_status;
      }
      case GuardVerdict::user_quit:
        // The kept bundle and the pending mark stay, and the lock ends with this process, so the
        // next start finds the folder unwatched and runs the guard again.
        return facts.exit_status;
      case GuardVerdict::start_again:
        ++failures;
        // Goes on with the outer loop, which resets the record and spawns again; a `break` would
        // only leave the switch and fall into the restore below.
        continue;
      case GuardVerdict::restore:
      // Cannot occur here, as the polling loop ends on any other verdict; listed so that the
      // switch covers the whole enum.
      case GuardVerdict::wait:
        break;
    }
    if (pid > 0) end_start(pid, options.grace);
    if (!put_back(staging_path, bundle, staging->version)) {
      // Starting what is in place would start the new version, and its guard, again: the next
      // start tries once more.
      std::fprintf(stderr, "quillory: cannot put the previous version back in place\n");
      return 1;
    }
    staging->dir = UniqueFd();
    if (!options.start_restored) return 0;
    // No child is left to pass signals to, so from here a signal ends this process instead of
    // being remembered.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
    const int err = exec_command({program.string()});
    std::fprintf(stderr, "quillory: cannot start the previous version: %s\n", std::strerror(err));
    return 1;
  }
}

// Nothing returned means a normal start. Once the flag is given, anything but exactly one argument
// after it is refused rather than started as the app.
std::optional<int> guard_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != kGuardFlag) return std::nullopt;
  if (argc != 3) return kGuardRefused;
  return run_guard(fs::path(argv[2]));
}

// Reads the file put_back left in the bundle. Unlike the notice below it is not removed, so the
// answer stays the same at later starts.
std::optional<std::string> refused_version(const fs::path& bundle) {
  return read_in_folder(bundle, kRefusedVersionFile);
}

std::optional<std::string> take_restored_notice(const fs::path& bundle) {
  auto version = read_in_folder(bundle, kRestoredNoticeFile);
  if (!version) return std::nullopt;
  // Told once: a notice that cannot be removed is not shown at every start.
  if (::unlink((bundle / kRestoredNoticeFile).c_str()) != 0) return std::nullopt;
  return version;
}

std::string restored_text(std::string_view version) {
  return "更新到 v" + std::string(version) + " 后应用未能正常启动，已恢复为之前的版本。";
}

// Returns only on failure. The descriptors are marked to close on exec rather than closed now, so
// they still work for the caller if execv fails. The first element must be a path, as execv does
// not search PATH.
int exec_command(const std::vector<std::string>& command) {
  if (command.empty()) return EINVAL;
  // Nothing of this process's files should reach the new one but the standard streams.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return errno;
}

}  // namespace quillory::updates
