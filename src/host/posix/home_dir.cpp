// Shared by every POSIX host: the home folder from the environment or the password database.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "host/host.h"

namespace quillory::host {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace quillory::host
