// Finding a Node executable and the PATH the workbench service runs with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/service/run_tool.h"

namespace quillory::service {

inline constexpr std::string_view kNodeNotFound =
    "找不到 Node.js。请安装 Node 20+，或使用已内置 Node 的正式版应用。";
// A profile that never lets the login shell exit must not hold up the service start.
inline constexpr std::chrono::milliseconds kLoginShellLimit{3000};
// The service runs on this Node major version or later; an older Node is passed over.
inline constexpr int kMinNodeMajor = 20;
// A candidate that does not answer `--version` within this time is passed over (not kept).
inline constexpr std::chrono::milliseconds kNodeVersionLimit{3000};
// The file in the data folder that keeps the candidates' answers across starts.
inline constexpr std::string_view kNodeVersionsFile = "node-versions.json";

// Install places of package managers and version managers, in search order: three fixed
// folders, then five under the home folder when it is known.
std::vector<std::filesystem::path> extra_bin_dirs();
std::vector<std::filesystem::path> extra_bin_dirs_for(
    const std::optional<std::filesystem::path>& home);

// The PATH of the user's login shell (`-lc 'printenv PATH'`); else this process's PATH;
// else "". Never fails.
std::string login_path(std::stop_token stop = {});
// The same with a given shell and time limit; on the limit or a stop request the shell's group
// is killed.
std::string login_path_with(const std::optional<std::string>& shell,
                            std::chrono::milliseconds limit, std::stop_token stop = {});

// The login shell is slow to answer (profiles, version managers), so it is asked once per run,
// on a thread of its own, from process entry on; the answer is kept.
void start_login_path_lookup();
// The same, asking `ask` instead of the login shell from now on (for tests).
void start_login_path_lookup(std::function<std::string(std::stop_token)> ask);
// The kept login PATH. While the lookup runs (one is started when none was made) this waits for
// it, or until `stop`, which gives this process's own PATH.
std::string kept_login_path(std::stop_token stop = {});
// Forgets the kept answer: the next kept_login_path asks the shell again.
void forget_login_path();
// Ends a running lookup at once (its shell's group is killed) and waits for its thread.
void stop_login_path_lookup();
// The rule behind it: the shell's trimmed output when it ran, exited 0 and printed something;
// else `own_path` when set and UTF-8; else "".
std::string choose_login_path(const std::optional<ToolRun>& shell_run, const char* own_path);

// The PATH handed to the service: the fixed folders first, then the (kept) login PATH's pieces
// in their order, without empty or relative pieces and without repeats.
std::string augmented_path(std::stop_token stop = {});
std::string merge_path(const std::vector<std::filesystem::path>& fixed, std::string_view login);

// The major version in a `node --version` answer ("v20.11.1\n" gives 20), or nothing.
std::optional<int> parse_node_major(std::string_view answer);

// A candidate's answer to `--version`: its major version, 0 when it failed or named no version;
// nothing when it could not be started or the question was cut short (time limit, stop), which
// is not kept.
using AskNodeMajor =
    std::function<std::optional<int>(const std::filesystem::path&, std::stop_token)>;
// Runs `node --version` in a group of its own, within kNodeVersionLimit.
std::optional<int> ask_node_major(const std::filesystem::path& node, std::stop_token stop = {});

// One kept answer: the file it was asked of (links resolved), that file's size and modification
// time then, and its major version (0: did not run).
struct NodeVersionNote {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  int major = 0;
};
struct NodeVersionMemo {
  std::vector<NodeVersionNote> notes;  // the latest first
  bool changed = false;
};
// At most this many notes are kept; the oldest go first.
inline constexpr std::size_t kNodeVersionNotesMax = 32;
// The notes kept in `file`; none when it is missing or not of the expected form.
std::vector<NodeVersionNote> read_node_version_notes(const std::filesystem::path& file);
// Replaces `file` as a whole (a reader sees the old or the new notes, never a mix).
[[nodiscard]] Status write_node_version_notes(const std::filesystem::path& file,
                                              const std::vector<NodeVersionNote>& notes);
// Whether `candidate` can run the service (major version kMinNodeMajor or later). `ask` is called
// only when the memo holds no note of the file with its current size and modification time; a
// full answer is noted in the memo.
bool node_usable(const std::filesystem::path& candidate, NodeVersionMemo& memo,
                 const AskNodeMajor& ask, std::stop_token stop = {});

// The names looked for beside the executable, in order.
std::vector<std::string> node_names_beside_executable();
// The Node executable: `node` in the fixed folders, then in the login PATH, then the shipped
// names beside the executable. Regular files after following links, passed over when too old or
// when they do not run (so a runtime shipped beside the executable wins over an old system Node).
// The answers are kept in `versions_file` when given. The kept login PATH is asked afresh once
// when it leads to no Node. Blocks while candidates answer: never call it on the main loop.
std::optional<std::filesystem::path> find_node(
    std::stop_token stop = {}, const std::optional<std::filesystem::path>& versions_file = {});
// The same search over given places; `login` is asked only when the fixed folders miss. Without
// `usable` every regular file is taken.
std::optional<std::filesystem::path> find_node_in(
    const std::vector<std::filesystem::path>& fixed, const std::function<std::string()>& login,
    const std::optional<std::filesystem::path>& executable_dir,
    const std::function<bool(const std::filesystem::path&)>& usable = {});
// The same search passing over candidates that cannot run the service (node_usable), with the
// answers read from `versions_file` and kept there when they changed.
std::optional<std::filesystem::path> find_usable_node_in(
    const std::vector<std::filesystem::path>& fixed, const std::function<std::string()>& login,
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& versions_file, const AskNodeMajor& ask,
    std::stop_token stop = {});

}  // namespace quillory::service
