// macOS offers no unprivileged per-process write limit that a process can take on itself
// (its sandbox is an entitlement of the signed app), nor a parent-death signal.
#include "host/confine.h"

namespace quillory::host {

bool confine_writes(std::span<const std::filesystem::path>) {
  return false;
}

std::vector<std::filesystem::path> desktop_settings_folders() {
  return {};
}

bool end_with_parent(int) {
  return false;
}

}  // namespace quillory::host
