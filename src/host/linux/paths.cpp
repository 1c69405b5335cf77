#include <cstdlib>

#include "host/host.h"

namespace quillory::host {

std::optional<std::filesystem::path> user_data_root() {
  // The XDG base directory rule: only an absolute XDG_DATA_HOME counts.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace quillory::host
