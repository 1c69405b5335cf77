// macOS has no process handles of this kind: callers use signals by id and the tools.
#include "host/process_host.h"

#include <utility>

namespace quillory::host {

ProcessHandle ProcessHandle::open(pid_t) {
  return {-1, Opened::unsupported};
}

bool ProcessHandle::ended() const {
  return false;
}

bool ProcessHandle::wait_end(std::chrono::milliseconds) const {
  return false;
}

bool ProcessHandle::signal(int) const {
  return false;
}

std::optional<bool> port_listened_by_group(std::uint16_t, pid_t) {
  return std::nullopt;
}

}  // namespace quillory::host
