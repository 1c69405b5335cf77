// The app's side of the update helper: start it, hand it the request, read its lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "lib/updates/helper.h"
#include "lib/updates/helper_protocol.h"

extern char** environ;

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After TERM the helper has this long to end on its own.
constexpr auto kTermGrace = 50ms;
constexpr auto kSlice = 10ms;

std::mutex helper_lock;
std::vector<std::string>& helper_command() {
  static std::vector<std::string> command;
  return command;
}

struct Spawned {
  pid_t pid = 0;
  UniqueFd socket;  // the helper's standard input and output
};

Expected<Spawned, UpdateFailure> spawn_helper(const std::vector<std::string>& command) {
  if (command.empty() || !fs::path(command.front()).is_absolute())
    return fail_update(FailureKind::other, "no helper");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fs_error(errno, "helper socket");
  UniqueFd ours(pair[0]), theirs(pair[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
  // The app may run with signals blocked or ignored; the helper starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err =
      ::posix_spawn(&pid, command.front().c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fs_error(err, "start helper");
  return Spawned{pid, std::move(ours)};
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Waits for the helper's end; after `limit` it is killed. The exit status as waitpid gives it.
// Also for one already killed: it is collected either way.
int collect(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  int status = 0;
  while (true) {
    const bool late = Clock::now() >= until;
    if (late) ::kill(pid, SIGKILL);  // before a wait that blocks
    const pid_t done = ::waitpid(pid, &status, late ? 0 : WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (!late) std::this_thread::sleep_for(kSlice);
  }
}

std::string ending(int status) {
  if (WIFSIGNALED(status)) return "helper ended by signal " + std::to_string(WTERMSIG(status));
  return "helper ended with status " + std::to_string(WEXITSTATUS(status));
}

// Runs one request: each progress line goes to `progress`, the outcome line is returned.
Expected<HelperLine, UpdateFailure> run_helper(const UpdaterEnv& env, const HelperRequest& request,
                                               const JsonFn& progress, std::stop_token stop) {
  auto child = spawn_helper(env.helper);
  if (!child) return Unexpected<UpdateFailure>(child.error());
  const pid_t pid = child->pid;
  // A helper that died at once refuses the request; what it left says why below.
  (void)send_all(child->socket.get(), request_text(request));

  std::optional<HelperLine> outcome;
  std::optional<UpdateFailure> fault;
  {
    // TERM at once: the helper stops its transfer and removes what it made. Not yet collected,
    // so the id still names it.
    std::stop_callback on_stop(stop, [pid] { ::kill(pid, SIGTERM); });
    std::string buffer;
    char chunk[16384];
    auto heard = Clock::now();
    std::optional<Clock::time_point> stopped;
    bool open = true;
    while (open && !outcome) {
      const auto now = Clock::now();
      // After a stop its outcome may still come within the grace; collect() ends it then.
      if (stop.stop_requested()) {
        if (!stopped) stopped = now;
        if (now - *stopped >= kTermGrace) break;
      } else if (now - heard > env.helper_silence) {
        ::kill(pid, SIGKILL);
        fault = failure(FailureKind::other, "helper silent");
        break;
      }
      pollfd p{child->socket.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(child->socket.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) open = false;
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      heard = Clock::now();
      std::size_t start = 0;
      for (std::size_t end; !outcome && (end = buffer.find('\n', start)) != std::string::npos;
           start = end + 1) {
        HelperLine line = parse_line(std::string_view(buffer).substr(start, end - start));
        if (line.kind == HelperLine::Kind::progress) {
          if (progress) progress(line.progress);
        } else if (line.kind == HelperLine::Kind::checked ||
                   line.kind == HelperLine::Kind::installed ||
                   line.kind == HelperLine::Kind::failed) {
          outcome = std::move(line);
        }
      }
      buffer.erase(0, start);
      if (buffer.size() > kHelperLineCap) {
        ::kill(pid, SIGKILL);
        fault = failure(FailureKind::other, "helper line too long");
        break;
      }
    }
  }
  // After its outcome the helper only exits; a second's grace covers a loaded machine. A stopped
  // one has had its grace already.
  const int status = collect(
      pid, stop.stop_requested() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000));
  if (fault) return Unexpected<UpdateFailure>(std::move(*fault));
  if (stop.stop_requested() && !outcome) return fail_update(FailureKind::other, "stopped");
  if (!outcome) return fail_update(FailureKind::other, ending(status));
  return std::move(*outcome);
}

HelperRequest request_for(const UpdaterEnv& env) {
  HelperRequest request;
  request.env = env;
  return request;
}

}  // namespace

void set_update_helper(std::vector<std::string> command) {
  std::lock_guard lock(helper_lock);
  helper_command() = std::move(command);
}

std::vector<std::string> update_helper() {
  std::lock_guard lock(helper_lock);
  return helper_command();
}

std::vector<std::string> own_update_helper() {
  return {"/proc/self/exe", std::string(kUpdateHelperFlag)};
}

Expected<CheckOutcome, UpdateFailure> check_in_helper(const UpdaterEnv& env,
                                                      const std::string& address,
                                                      const fs::path& bundle, bool manual,
                                                      const fs::path& data_dir,
                                                      PendingUpdate& found, std::stop_token stop) {
  HelperRequest request = request_for(env);
  request.op = HelperRequest::Op::check;
  request.address = address;
  request.bundle = bundle;
  request.manual = manual;
  request.data_dir = data_dir;
  auto line = run_helper(env, request, {}, std::move(stop));
  if (!line) return Unexpected<UpdateFailure>(line.error());
  if (line->kind == HelperLine::Kind::failed) return Unexpected<UpdateFailure>(line->failure);
  if (line->kind != HelperLine::Kind::checked)
    return fail_update(FailureKind::other, "helper answered another request");
  if (line->outcome == CheckOutcome::found) found = std::move(*line->found);
  return line->outcome;
}

Expected<void, UpdateFailure> install_in_helper(const UpdaterEnv& env, const PendingUpdate& release,
                                                const fs::path& work, const JsonFn& progress,
                                                std::stop_token stop) {
  HelperRequest request = request_for(env);
  request.op = HelperRequest::Op::install;
  request.release = release;
  request.work = work;
  auto line = run_helper(env, request, progress, std::move(stop));
  if (!line) return Unexpected<UpdateFailure>(line.error());
  if (line->kind == HelperLine::Kind::failed) return Unexpected<UpdateFailure>(line->failure);
  if (line->kind != HelperLine::Kind::installed)
    return fail_update(FailureKind::other, "helper answered another request");
  return {};
}

}  // namespace quillory::updates
