/*
 * Starts a program with one argument and returns without waiting for it to end. find_tool turns
 * the name into a path, posix_spawn runs it with its standard streams on /dev/null, and reap_later
 * collects the child so that it does not stay a zombie.
 */
#include "host/posix/browser_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/process_host.h"
#include "host/tools.h"

extern char** environ;

namespace quillory::host {

bool spawn_detached(std::string_view program, std::string_view argument) {
  const auto path = find_tool(program);
  if (!path) return false;
  std::string name(program), arg(argument);
  // argv takes writable pointers, so it points into the local copies, which must live until
  // posix_spawn returns.
  char* argv[] = {name.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group: signals meant for the app's group do not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // Returns an error number rather than setting errno. Success says only that the child was
  // started, not how it ends.
  const int spawned = posix_spawn(&pid, path->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  reap_later(pid);
  return true;
}

}  // namespace quillory::host
