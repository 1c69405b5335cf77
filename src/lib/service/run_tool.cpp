#include "lib/service/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "host/process_host.h"
#include "host/service_host.h"
#include "host/tools.h"

extern char** environ;

namespace quillory::service {
namespace {

using Clock = std::chrono::steady_clock;
// How often the tool's exit is checked while its output stays open (a background process it
// started may hold the pipe long after the tool itself is gone).
constexpr std::chrono::milliseconds kSlice{50};

// Spawn settings, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void route(posix_spawn_file_actions_t* actions, int target, Output how, int pipe_end) {
  if (how == Output::capture && pipe_end >= 0) {
    posix_spawn_file_actions_adddup2(actions, pipe_end, target);
  } else if (how != Output::inherit) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  }
}

bool reap(pid_t pid, int options, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    // ECHILD: someone else collected it (or children are auto-reaped); it is gone either way.
    if (r < 0) {
      status = -1;
      return true;
    }
    return false;  // WNOHANG and still running
  }
}

void drain(int fd, std::string& out) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Starts the tool as run_tool and start_tool do; `write_end` receives its standard output
// when captured.
Result<pid_t> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                         const ToolOptions& options, int write_end) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  route(&setup.actions, STDOUT_FILENO, options.out, write_end);
  route(&setup.actions, STDERR_FILENO, options.err, -1);
  // Only the standard streams reach the tool.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The tool starts with default signal handling and nothing blocked, whatever this process
  // (or the thread calling) has set up.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A bare name is looked up in the system's folders only, never through PATH.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = host::find_tool(program);
    if (!found) return fail(os_error(ENOENT));
    path = found->string();
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

}  // namespace

Status start_tool(const std::string& program, const std::vector<std::string>& args,
                  const ToolOptions& options) {
  ToolOptions own = options;
  if (own.out == Output::capture) own.out = Output::discard;
  auto pid = spawn_tool(program, args, own, -1);
  if (!pid) return fail(pid.error());
  host::reap_later(*pid);
  return {};
}

Result<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args,
                         const ToolOptions& options) {
  UniqueFd read_end, write_end;
  if (options.out == Output::capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  auto spawned = spawn_tool(program, args, options, write_end.get());
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  write_end.reset();

  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  const auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  };
  const auto out_of_time = [&] {
    return options.stop.stop_requested() || (deadline && remaining().count() <= 0);
  };

  ToolRun run;
  int status = 0;
  bool reaped = false;
  while (read_end && !run.timed_out) {
    if (out_of_time()) {
      run.timed_out = true;
      break;
    }
    auto slice = deadline ? std::min(kSlice, remaining()) : kSlice;
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(slice.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[4096];
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        run.out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        read_end.reset();
      }
      continue;
    }
    if (ready == 0 && reap(pid, WNOHANG, status)) {
      reaped = true;
      drain(read_end.get(), run.out);
      read_end.reset();
    }
  }

  if (!reaped && !run.timed_out) {
    if (!deadline && !options.stop.stop_possible()) {
      reaped = reap(pid, 0, status);
    } else {
      while (!(reaped = reap(pid, WNOHANG, status))) {
        if (out_of_time()) {
          run.timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  if (run.timed_out) {
    // Everything it left running goes too when it leads its own group.
    ::kill(options.own_group ? -pid : pid, SIGKILL);
    // A tool stuck in the kernel (say, on a dead network mount) ends only when it gets out of
    // there: after a short look it is collected on a thread of its own, never waited for here.
    for (int i = 0; i < 20; ++i) {
      if (reap(pid, WNOHANG, status)) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host::reap_later(pid);
    return run;
  }
  if (status != -1 && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

Status open_folder(const std::filesystem::path& folder) {
  return open_folder(folder, std::string(host::open_folder_program()));
}

Status open_folder(const std::filesystem::path& folder, const std::string& program) {
  ToolOptions options;
  options.out = Output::inherit;
  options.err = Output::inherit;
  // Not waited for: on many desktops the tool returns only when the file manager's window
  // closes. Its own complaint (e.g. a deleted folder) is its to show.
  return start_tool(program, {folder.string()}, options);
}

}  // namespace quillory::service
