// Finding a Node executable and the PATH the workbench service runs with.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/service/run_tool.h"

namespace quillory::service {

inline constexpr std::string_view kNodeNotFound =
    "找不到 Node.js。请安装 Node 20+，或使用已内置 Node 的正式版应用。";
// A profile that never lets the login shell exit must not hold up the service start.
inline constexpr std::chrono::milliseconds kLoginShellLimit{3000};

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

// The names looked for beside the executable, in order.
std::vector<std::string> node_names_beside_executable();
// The Node executable: `node` in the fixed folders, then in the login PATH, then the shipped
// names beside the executable. Regular files after following links; nothing else is checked.
// The kept login PATH is asked afresh once when it leads to no Node.
std::optional<std::filesystem::path> find_node(std::stop_token stop = {});
// The same search over given places; `login` is asked only when the fixed folders miss.
std::optional<std::filesystem::path> find_node_in(
    const std::vector<std::filesystem::path>& fixed, const std::function<std::string()>& login,
    const std::optional<std::filesystem::path>& executable_dir);

}  // namespace quillory::service
