// Stopping the service with its process group, and removing leftovers of earlier runs.
#pragma once

#include <filesystem>

#include "lib/shell/app_state.h"

namespace quillory::service {

std::filesystem::path sidecar_pid_path(const AppState& state);
// Stops the app's own service (TERM to its group and to it, KILL after about 1 s) and
// empties the child slot; holds the slot's lock throughout.
void kill_child(AppState& state);

}  // namespace quillory::service
