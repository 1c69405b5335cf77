/*
 * Places the data root in the home folder's Library/Application Support without creating it, or
 * gives nullopt without a home.
 */
#include <cstdlib>

#include "host/host.h"

namespace quillory::host {

std::optional<std::filesystem::path> user_data_root() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

}  // namespace quillory::host
