#include "lib/updates/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "host/bundle_swap.h"
#include "lib/updates/install.h"
#include "lib/updates/qualify.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// A staging folder's name must be a plain entry of the apps folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One staging folder of an install that is not running: puts a stranded bundle back when the
// bundle path is missing, then removes the folder unless it still holds the only copy.
void recover_staging(const fs::path& apps, const std::string& entry) {
  const fs::path staging = apps / entry;
  const UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  // Only our own folders: an elevated helper must not move or delete what a user planted in a
  // folder they can write. A running install holds the lock; a killed one released it.
  struct stat own {};
  if (::fstat(dir.get(), &own) != 0 || own.st_uid != ::geteuid() ||
      ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
    return;
  std::optional<std::string> target = read_capped(dir.get(), kStagingTarget.data(), 4096);
  if (target && !plain_name(*target)) target.reset();
  const fs::path old_copy = staging / "old", new_copy = staging / "new";
  struct stat st {};
  if (target && ::lstat((apps / *target).c_str(), &st) != 0 && errno == ENOENT) {
    for (const fs::path& copy : {old_copy, new_copy}) {
      if (is_installed_bundle(copy) && ::rename(copy.c_str(), (apps / *target).c_str()) == 0) {
        host::sync_folder(apps);
        break;
      }
    }
  }
  const bool bundle_in_place = target && is_installed_bundle(apps / *target);
  // A previous bundle kept until the new one qualifies: its guard decides, not a sweep.
  struct stat pending {};
  if (bundle_in_place && is_installed_bundle(old_copy) &&
      ::fstatat(dir.get(), kQualifyPending.data(), &pending, AT_SYMLINK_NOFOLLOW) == 0)
    return;
  if (bundle_in_place || !is_installed_bundle(old_copy)) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
}

}  // namespace

void recover_interrupted_installs(const fs::path& apps) {
  DIR* dir = ::opendir(apps.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kStagingPrefix)) found.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : found) recover_staging(apps, name);
}

void recover_at_start(const fs::path& executable) {
  fs::path bundle = executable.parent_path();
  if (!is_installed_bundle(bundle)) return;
  fs::path apps = bundle.parent_path();
  // Started from a bundle stranded in a staging folder: recover in the folder above it.
  if (bundle.filename() == "old" && apps.filename().string().starts_with(kStagingPrefix))
    apps = apps.parent_path();
  recover_interrupted_installs(apps);
}

void recover_running_bundle() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) recover_at_start(exe);
}

}  // namespace quillory::updates
