#include "host/posix/browser_spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace quillory::host {

bool spawn_detached(const char* program, std::string_view argument) {
  // "$0" and "$1" are expanded by the shell as words, never parsed as script.
  std::string script = std::string("\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &");
  std::string prog(program), arg(argument);
  char* argv[] = {const_cast<char*>("sh"),
                  const_cast<char*>("-c"),
                  script.data(),
                  prog.data(),
                  arg.data(),
                  nullptr};
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  // Its own process group: signals meant for the app's group do not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillory::host
