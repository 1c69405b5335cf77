#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "host/process_host.h"

namespace quillory::host {

void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: a zombie until the app ends is better than a frozen window.
  }
}

}  // namespace quillory::host
