// macOS has no parent-death signal. The same guard would be a small helper that watches this
// process with a kqueue EVFILT_PROC / NOTE_EXIT filter and stops the group when it fires; until
// it is built, the clean-up at the next start is the only line.
#include "host/process_host.h"

namespace quillory::host {

pid_t guard_process_group(pid_t) {
  return 0;
}

void release_group_guard(pid_t) {}

}  // namespace quillory::host
