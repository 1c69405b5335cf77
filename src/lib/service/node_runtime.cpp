#include "lib/service/node_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "host/host.h"
#include "host/service_host.h"

namespace quillory::service {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  return lossy_utf8(path.string());
}

// Splits at every ":", empty pieces included.
std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto colon = text.find(':');
    pieces.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return pieces;
    text.remove_prefix(colon + 1);
  }
}

// Only absolute candidates: a relative one would be resolved again after the spawn changes
// into the workbench folder, naming a different file than the one checked here.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return path.is_absolute() && fs::is_regular_file(path, ec);  // follows links, as Homebrew's
}

}  // namespace

std::vector<fs::path> extra_bin_dirs_for(const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  if (home) {
    for (const char* sub : {".local/bin", ".cargo/bin", "bin", ".volta/bin", ".nvm/current/bin"})
      dirs.push_back(*home / sub);
  }
  return dirs;
}

std::vector<fs::path> extra_bin_dirs() {
  return extra_bin_dirs_for(host::home_dir());
}

std::string choose_login_path(const std::optional<ToolRun>& shell_run, const char* own_path) {
  if (shell_run && shell_run->exit_status == 0) {
    const std::string text = lossy_utf8(shell_run->out);
    if (auto trimmed = trim_space(text); !trimmed.empty()) return std::string(trimmed);
  }
  if (own_path && is_valid_utf8(own_path)) return own_path;
  return {};
}

std::string login_path_with(const std::optional<std::string>& shell,
                            std::chrono::milliseconds limit, std::stop_token stop) {
  std::optional<ToolRun> run;
  if (shell) {
    // Its own group, so whatever the profile started goes with it at the limit.
    ToolOptions options;
    options.out = Output::capture;
    options.own_group = true;
    options.time_limit = limit;
    options.stop = std::move(stop);
    auto result = run_tool(*shell, {"-lc", "printenv PATH"}, options);
    if (result && !result->timed_out) run = std::move(*result);
  }
  return choose_login_path(run, std::getenv("PATH"));
}

std::string login_path(std::stop_token stop) {
  return login_path_with(host::login_shell(), kLoginShellLimit, std::move(stop));
}

namespace {

// The one lookup of the run and its answer.
struct LoginLookup {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<std::string> answer;
  bool running = false;
  std::function<std::string(std::stop_token)> ask = [](std::stop_token stop) {
    return login_path(std::move(stop));
  };
  std::jthread worker;  // last: stopped and joined before the rest goes

  // Starts a lookup unless one runs or an answer is kept; with the lock held.
  void start_locked() {
    if (running || answer) return;
    running = true;
    if (worker.joinable()) {
      worker.request_stop();
      worker.join();
    }
    try {
      worker = std::jthread([this, ask = ask](std::stop_token stop) {
        std::string found = ask(stop);
        std::lock_guard lock(mutex);
        if (!stop.stop_requested()) answer = std::move(found);
        running = false;
        done.notify_all();
      });
    } catch (const std::system_error&) {
      running = false;  // no thread: the caller asks on its own thread
    }
  }
};

LoginLookup& lookup() {
  static LoginLookup instance;
  return instance;
}

const char* own_path() {
  return std::getenv("PATH");
}

}  // namespace

void start_login_path_lookup() {
  auto& l = lookup();
  std::lock_guard lock(l.mutex);
  l.start_locked();
}

void start_login_path_lookup(std::function<std::string(std::stop_token)> ask) {
  auto& l = lookup();
  std::lock_guard lock(l.mutex);
  l.ask = std::move(ask);
  l.start_locked();
}

std::string kept_login_path(std::stop_token stop) {
  auto& l = lookup();
  std::unique_lock lock(l.mutex);
  l.start_locked();
  if (!l.running && !l.answer) {
    auto ask = l.ask;
    lock.unlock();
    return ask(std::move(stop));
  }
  l.done.wait(lock, stop, [&] { return !l.running; });
  if (l.answer) return *l.answer;
  return choose_login_path(std::nullopt, own_path());
}

void forget_login_path() {
  auto& l = lookup();
  std::lock_guard lock(l.mutex);
  l.answer.reset();
}

void stop_login_path_lookup() {
  auto& l = lookup();
  std::jthread worker;
  {
    std::lock_guard lock(l.mutex);
    worker = std::move(l.worker);
  }
  worker.request_stop();
  if (worker.joinable()) worker.join();
}

std::string merge_path(const std::vector<fs::path>& fixed, std::string_view login) {
  std::vector<std::string> entries;
  for (const auto& dir : fixed) entries.push_back(path_text(dir));
  for (std::string_view piece : split_path(login)) {
    // Empty, "." and other relative entries would make the service run programs from whatever
    // folder it is in: only absolute folders are handed on.
    if (!piece.starts_with('/') ||
        std::find(entries.begin(), entries.end(), piece) != entries.end())
      continue;
    entries.emplace_back(piece);
  }
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

std::string augmented_path(std::stop_token stop) {
  return merge_path(extra_bin_dirs(), kept_login_path(std::move(stop)));
}

std::vector<std::string> node_names_beside_executable() {
  std::vector<std::string> names = {"node", "node-" + std::string(host::target_triple())};
  for (const char* mac : {"node-aarch64-apple-darwin", "node-x86_64-apple-darwin"})
    if (std::find(names.begin(), names.end(), mac) == names.end()) names.emplace_back(mac);
  return names;
}

std::optional<fs::path> find_node_in(const std::vector<fs::path>& fixed,
                                     const std::function<std::string()>& login,
                                     const std::optional<fs::path>& executable_dir) {
  for (const auto& dir : fixed)
    if (auto candidate = dir / "node"; is_file(candidate)) return candidate;
  const std::string login_text = login ? login() : std::string();
  for (std::string_view piece : split_path(login_text)) {
    // Empty and relative pieces (the current directory) are passed over.
    if (auto candidate = fs::path(piece) / "node"; is_file(candidate)) return candidate;
  }
  if (executable_dir && !executable_dir->empty()) {
    for (const auto& name : node_names_beside_executable())
      if (auto candidate = *executable_dir / name; is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_node(std::stop_token stop) {
  std::optional<fs::path> exe_dir;
  if (auto exe = host::executable_path(); exe && exe->has_parent_path())
    exe_dir = exe->parent_path();
  bool asked = false;
  auto login = [&] {
    asked = true;
    return kept_login_path(stop);
  };
  auto node = find_node_in(extra_bin_dirs(), login, exe_dir);
  if (node || !asked || stop.stop_requested()) return node;
  // Node may have been installed since the answer was kept.
  forget_login_path();
  return find_node_in(extra_bin_dirs(), login, exe_dir);
}

}  // namespace quillory::service
