// What the updater keeps between its commands: the release the last check found and whether
// an install is running.
#pragma once

#include <atomic>
#include <optional>

#include "base/guarded.h"
#include "lib/updates/pending_update.h"

namespace quillory::updates {

struct UpdaterState {
  Guarded<std::optional<PendingUpdate>> pending_update;
  std::atomic<bool> installing{false};
};

}  // namespace quillory::updates
