/*
 * Finds a Node executable that is recent enough and builds the PATH the service starts with. Both
 * need the PATH of the login shell, which a worker thread asks for and a process-wide LoginLookup
 * keeps under its mutex. A search tries the fixed folders, then that PATH, then the folder of this
 * program. Candidates are judged by node_usable, from a stored note on the unchanged file or by
 * running it with --version. When nothing is found, find_node drops the kept PATH and searches
 * once more. Starting the lookup early only saves waiting, since kept_login_path starts one
 * itself.
 */
#include "lib/service/node_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "host/host.h"
#include "host/service_host.h"
#include "lib/settings/file_io.h"

namespace quillory::service {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  return lossy_utf8(path.string());
}

// Splits at every ":", empty pieces included.
std::vector<std::string_view> split_path(std::string_view text) {
  // The pieces are views into the text, which must outlive them. "/a::/b" gives "/a", "" and "/b";
  // an empty text gives one empty piece, so callers have to sort out empty ones.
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
  // With an error code, a missing file or an unreadable folder counts as "no file" instead of
  // throwing.
  std::error_code ec;
  return path.is_absolute() && fs::is_regular_file(path, ec);  // follows links, as Homebrew's
}

}  // namespace

// The order is the precedence, both for the search in find_node_in and in the PATH made by
// merge_path. Without a home folder only the three system folders remain.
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

// The shell's answer counts only when it exited with 0 and printed more than white space.
// Otherwise the process's own PATH is used if it is set and valid UTF-8, else the result is empty.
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
    // As a login shell it reads the user's profile first, so printenv shows the folders added
    // there, which a desktop start may lack.
    auto result = run_tool(*shell, {"-lc", "printenv PATH"}, options);
    // What a timed-out run printed is dropped, and the choice falls back to this process's PATH.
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
  // The _any variant is needed because its wait takes a stop token.
  std::condition_variable_any done;
  std::optional<std::string> answer;
  // True from the start of a worker until it has finished asking, answer or not; read and written
  // with the mutex held.
  bool running = false;
  std::function<std::string(std::stop_token)> ask = [](std::stop_token stop) {
    return login_path(std::move(stop));
  };
  std::jthread worker;  // last: stopped and joined before the rest goes

  // Starts a lookup unless one runs or an answer is kept; with the lock held.
  void start_locked() {
    if (running || answer) return;
    running = true;
    // A worker still joinable here has already cleared `running` and released the mutex, so
    // joining it with the lock held cannot deadlock.
    if (worker.joinable()) {
      worker.request_stop();
      worker.join();
    }
    try {
      // The worker gets its own copy of `ask`, because it calls it without the lock while
      // start_login_path_lookup may replace the field.
      worker = std::jthread([this, ask = ask](std::stop_token stop) {
        std::string found = ask(stop);
        std::lock_guard lock(mutex);
        // A stopped lookup may have come back with a mere fallback, so it is not kept. Waiters are
        // woken all the same and use their own PATH.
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

// The new function stays for later lookups too. While a lookup runs or an answer is kept it is not
// called; forget_login_path clears the way for it.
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
  // Neither running nor answered means that no thread could be started. The question is then asked
  // here, without the lock so that others are not held up, and its answer is not kept.
  if (!l.running && !l.answer) {
    auto ask = l.ask;
    lock.unlock();
    return ask(std::move(stop));
  }
  // A stop request ends only this caller's wait; the worker goes on and can still store its answer
  // for the next caller.
  l.done.wait(lock, stop, [&] { return !l.running; });
  if (l.answer) return *l.answer;
  return choose_login_path(std::nullopt, own_path());
}

// A lookup in progress is not touched and will still store its answer.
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
    // The thread is moved out under the lock but joined after it is released: the worker needs the
    // mutex to finish, so joining inside would deadlock. Without a worker the moved thread is
    // empty and the steps below do nothing.
    worker = std::move(l.worker);
  }
  worker.request_stop();
  if (worker.joinable()) worker.join();
}

// Fixed folders come first and so win over the login PATH, whose repeats are dropped. Fixed
// "/usr/bin" with login "/a::/usr/bin:b:/a" gives "/usr/bin:/a".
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

// Names in the order they are tried. The Mac names are added only if this build's own triple has
// not already given them.
std::vector<std::string> node_names_beside_executable() {
  std::vector<std::string> names = {"node", "node-" + std::string(host::target_triple())};
  for (const char* mac : {"node-aarch64-apple-darwin", "node-x86_64-apple-darwin"})
    if (std::find(names.begin(), names.end(), mac) == names.end()) names.emplace_back(mac);
  return names;
}

// "v20.11.1" with a line break gives 20. "20.11.1" lacks the v, "v20" lacks the dot and "v-1.0" is
// negative, so they give nothing, as does a number too large for int.
std::optional<int> parse_node_major(std::string_view answer) {
  answer = trim_space(answer);
  if (!answer.starts_with('v')) return std::nullopt;
  answer.remove_prefix(1);
  int major = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), major);
  if (ec != std::errc() || end == answer.data() || end == answer.data() + answer.size() ||
      *end != '.' || major < 0)
    return std::nullopt;
  return major;
}

// Nothing means no verdict, which node_usable does not note. 0 means the program ran but failed or
// gave no Node version, and that is noted like a real version.
std::optional<int> ask_node_major(const fs::path& node, std::stop_token stop) {
  ToolOptions options;
  options.out = Output::capture;
  options.own_group = true;  // whatever a stand-in started goes with it at the limit
  options.time_limit = kNodeVersionLimit;
  options.stop = stop;
  auto run = run_tool(node.string(), {"--version"}, options);
  // Not a program or no permission: asked again next time, since a chmod changes neither the
  // size nor the time the answer would be kept by.
  if (!run) return std::nullopt;
  if (run->timed_out || stop.stop_requested()) return std::nullopt;
  if (run->exit_status != 0) return 0;
  return parse_node_major(run->out).value_or(0);
}

namespace {

// Identifies the state of a file: a noted version holds only while path, size and time are all
// unchanged.
struct FileStamp {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The file behind `candidate` (links resolved, as the launch will run it) with its size and time.
std::optional<FileStamp> stamp_of(const fs::path& candidate) {
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  struct stat st {};
  if (ec || ::stat(real.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      real.string(), static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// All or nothing: one malformed entry among those read discards the whole list, which costs no
// more than asking the versions again. Reading ends at kNodeVersionNotesMax entries.
std::vector<NodeVersionNote> read_node_version_notes(const fs::path& file) {
  const auto bytes = settings::read_whole_file(file);
  if (!bytes) return {};
  // With exceptions off, broken JSON gives a discarded value, which fails the object test below.
  const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return {};
  std::vector<NodeVersionNote> notes;
  for (const auto& item : doc["nodes"]) {
    if (!item.is_object()) return {};
    const auto path = item.find("path"), size = item.find("size"), mtime = item.find("mtime_ns"),
               major = item.find("major");
    if (path == item.end() || !path->is_string() || size == item.end() ||
        !size->is_number_unsigned() || mtime == item.end() || !mtime->is_number_integer() ||
        major == item.end() || !major->is_number_integer())
      return {};
    notes.push_back({path->get<std::string>(), size->get<std::uintmax_t>(),
                     mtime->get<std::int64_t>(), major->get<int>()});
    if (notes.size() == kNodeVersionNotesMax) break;
  }
  return notes;
}

Status write_node_version_notes(const fs::path& file, const std::vector<NodeVersionNote>& notes) {
  auto list = nlohmann::json::array();
  for (const auto& note : notes) {
    // dump would throw on a string that is not UTF-8, so such a path must not enter the list.
    if (!is_valid_utf8(note.path)) continue;  // asked again next time rather than mangled
    list.push_back({{"path", note.path},
                    {"size", note.size},
                    {"mtime_ns", note.mtime_ns},
                    {"major", note.major}});
  }
  const nlohmann::json doc = {{"nodes", std::move(list)}};
  return settings::replace_file(file, doc.dump(1) + "\n", 0600);
}

bool node_usable(const fs::path& candidate, NodeVersionMemo& memo, const AskNodeMajor& ask,
                 std::stop_token stop) {
  const auto stamp = stamp_of(candidate);
  if (!stamp) return false;
  auto& notes = memo.notes;
  const auto same_file = [&](const NodeVersionNote& n) { return n.path == stamp->path; };
  const auto kept = std::find_if(notes.begin(), notes.end(), same_file);
  // Links are resolved in the stamp, so two candidates that lead to the same file share one note
  // and the program runs once.
  if (kept != notes.end() && kept->size == stamp->size && kept->mtime_ns == stamp->mtime_ns)
    return kept->major >= kMinNodeMajor;
  const std::optional<int> major = ask(candidate, stop);
  if (!major) return false;
  // Removing the outdated note first keeps one note per path. New ones go to the front, so the cut
  // at the limit drops those asked longest ago.
  notes.erase(std::remove_if(notes.begin(), notes.end(), same_file), notes.end());
  notes.insert(notes.begin(), {stamp->path, stamp->size, stamp->mtime_ns, *major});
  if (notes.size() > kNodeVersionNotesMax) notes.resize(kNodeVersionNotesMax);
  memo.changed = true;
  return *major >= kMinNodeMajor;
}

std::optional<fs::path> find_node_in(const std::vector<fs::path>& fixed,
                                     const std::function<std::string()>& login,
                                     const std::optional<fs::path>& executable_dir,
                                     const std::function<bool(const fs::path&)>& usable) {
  // The cheap file test comes first, so `usable`, which may run the program, sees only absolute
  // paths of regular files. An empty `usable` accepts any of these.
  const auto take = [&](const fs::path& candidate) {
    return is_file(candidate) && (!usable || usable(candidate));
  };
  for (const auto& dir : fixed)
    if (auto candidate = dir / "node"; take(candidate)) return candidate;
  // Called only after the fixed folders have failed, so a Node found there never waits for the
  // shell. The text needs a name because the pieces below are views into it.
  const std::string login_text = login ? login() : std::string();
  for (std::string_view piece : split_path(login_text)) {
    // Empty and relative pieces (the current directory) are passed over.
    if (auto candidate = fs::path(piece) / "node"; take(candidate)) return candidate;
  }
  if (executable_dir && !executable_dir->empty()) {
    for (const auto& name : node_names_beside_executable())
      if (auto candidate = *executable_dir / name; take(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_usable_node_in(const std::vector<fs::path>& fixed,
                                            const std::function<std::string()>& login,
                                            const std::optional<fs::path>& executable_dir,
                                            const std::optional<fs::path>& versions_file,
                                            const AskNodeMajor& ask, std::stop_token stop) {
  // The notes are read once per search and written back only if a program was asked, even when no
  // usable Node was found.
  NodeVersionMemo memo;
  if (versions_file) memo.notes = read_node_version_notes(*versions_file);
  auto node = find_node_in(fixed, login, executable_dir, [&](const fs::path& candidate) {
    return node_usable(candidate, memo, ask, stop);
  });
  // A failed write only costs the question again at the next start.
  if (versions_file && memo.changed) (void)write_node_version_notes(*versions_file, memo.notes);
  return node;
}

std::optional<fs::path> find_node(std::stop_token stop,
                                  const std::optional<fs::path>& versions_file) {
  std::optional<fs::path> exe_dir;
  if (auto exe = host::executable_path(); exe && exe->has_parent_path())
    exe_dir = exe->parent_path();
  // Set once the search has got as far as the login PATH; only then can a fresh answer change the
  // result.
  bool asked = false;
  auto login = [&] {
    asked = true;
    return kept_login_path(stop);
  };
  auto search = [&] {
    return find_usable_node_in(extra_bin_dirs(), login, exe_dir, versions_file, ask_node_major,
                               stop);
  };
  auto node = search();
  if (node || !asked || stop.stop_requested()) return node;
  // Node may have been installed since the answer was kept.
  forget_login_path();
  // This starts a new shell lookup, but programs noted by the first search are not run again if
  // the versions file could be written.
  return search();
}

}  // namespace quillory::service
