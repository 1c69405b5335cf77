// A release proves itself: after an install the previous bundle is kept beside the new one
// until the new version's shell has started, its service answered and the workbench page loaded
// in `main` once. The previous version's executable, started in its guard mode by the restart,
// watches the new one's first start and puts the previous bundle back when it does not qualify.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::updates {

// The executable's guard mode: `quillory --guard-update STAGING`.
inline constexpr std::string_view kGuardFlag = "--guard-update";
// In an install's private folder: written once the new bundle is in place and the previous one
// is kept at `old`; holds the new version's text.
inline constexpr std::string_view kQualifyPending = "pending";
// In the same folder: the stages the new version's first start has reached, one a line.
inline constexpr std::string_view kQualifyRecord = "record";
// In a bundle put back by the guard: the version that did not start (never offered again), and
// the same once more until the restored app has told the user.
inline constexpr std::string_view kRefusedVersionFile = ".quillory-refused";
inline constexpr std::string_view kRestoredNoticeFile = ".quillory-restored";
// The executable's name inside a bundle.
inline constexpr std::string_view kBundleExecutable = "quillory";

// The service's readiness wait is about 8 s; with the login shell's PATH, the Node check of a
// fresh bundle and a first page load on a loaded machine, a good release qualifies well within
// 30 s, and the previous version still has 15 s to show its page within 45 s of the restart.
inline constexpr std::chrono::milliseconds kQualifyBound{30'000};
// Exits or crashes before qualifying that make the guard give up on the new version.
inline constexpr int kQualifyTries = 2;

enum class StartStage { shell, service, page, quit };
std::string_view stage_name(StartStage stage);

// How the watched start has ended so far.
enum class StartEnd { running, exited, crashed };

struct StartFacts {
  bool shell = false, service = false, page = false;  // stages recorded by this start
  bool quit_asked = false;                            // the user asked the app to quit
  bool signal_passed = false;  // the guard passed a termination signal on to it
  StartEnd end = StartEnd::running;
  int exit_status = 0;
  int failures_before = 0;               // earlier starts that exited or crashed
  std::chrono::milliseconds elapsed{0};  // since the first start
  std::chrono::milliseconds bound = kQualifyBound;
  int tries = kQualifyTries;
};

enum class GuardVerdict {
  wait,         // nothing decided yet
  qualified,    // the kept bundle goes
  user_quit,    // a clean quit: nothing decided, the next start is watched again
  start_again,  // an exit or crash before the last try
  restore,      // the previous bundle goes back
};
std::string_view verdict_name(GuardVerdict verdict);

// The rule, pure: what the guard does with the facts of one moment.
GuardVerdict judge_start(const StartFacts& facts);

// The previous bundle an install keeps beside `bundle` while the new version qualifies.
struct KeptBundle {
  std::filesystem::path staging;  // the install's private folder
  std::filesystem::path copy;     // the previous bundle inside it
  std::string version;            // the new version's text
};
std::optional<KeptBundle> find_kept_bundle(const std::filesystem::path& bundle);

// Marks the kept copy in `staging` as waiting for `version` to qualify. 0 or an errno.
int mark_kept_bundle(const std::filesystem::path& staging, std::string_view version);

// Records a stage of this start when the bundle holding `executable` waits to qualify.
void note_start_stage(const std::filesystem::path& executable, StartStage stage);

// What a restart of the app at `executable` runs: the previous version's guard when the bundle
// waits to qualify, else the executable itself.
std::vector<std::string> restart_command(const std::filesystem::path& executable);
// At start, when the bundle waits to qualify and no guard watches (the user quit the first start
// cleanly): the guard's command to run instead.
std::optional<std::vector<std::string>> unwatched_start_command(
    const std::filesystem::path& executable);

struct GuardOptions {
  std::chrono::milliseconds bound = kQualifyBound;
  int tries = kQualifyTries;
  // How long a start that did not qualify gets to end after SIGTERM, before SIGKILL.
  std::chrono::milliseconds grace{5'000};
  // Start the restored bundle in place of the guard (off in tests that look at the folder).
  bool start_restored = true;
};

// The guard: starts the new version, judges its start, and removes the kept bundle or puts it
// back and starts it. Returns the exit status (the app's, after it qualified).
int run_guard(const std::filesystem::path& staging, const GuardOptions& options = {});
// main()'s entry: nothing when argv does not ask for the guard mode, else its exit status.
std::optional<int> guard_main(int argc, char** argv);

// The version that did not start in place of `bundle`'s one; a check never offers it again.
std::optional<std::string> refused_version(const std::filesystem::path& bundle);
// Once: the version the guard gave up on, when `bundle` was put back and the user not told yet.
std::optional<std::string> take_restored_notice(const std::filesystem::path& bundle);

inline constexpr std::string_view kRestoredDialogTitle = "应用更新";
// "更新到 v0.3.0 后应用未能正常启动，已恢复为之前的版本。"
std::string restored_text(std::string_view version);

// Runs `argv` in place of this process; returns the errno when that failed.
int exec_command(const std::vector<std::string>& argv);

}  // namespace quillory::updates
