// Landlock: the kernel's unprivileged file-system confinement.
#include "host/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/unique_fd.h"

namespace quillory::host {
namespace {

// The rights that change the file system, by the kernel's number; the later ones exist only
// from a given ABI on, so older headers may not name them.
constexpr std::uint64_t bit(int n) {
  return std::uint64_t{1} << n;
}
constexpr std::uint64_t kWriteFile = bit(1), kRemoveDir = bit(4), kRemoveFile = bit(5),
                        kMakeChar = bit(6), kMakeDir = bit(7), kMakeReg = bit(8),
                        kMakeSock = bit(9), kMakeFifo = bit(10), kMakeBlock = bit(11),
                        kMakeSym = bit(12), kRefer = bit(13), kTruncate = bit(14);
constexpr std::uint64_t kWritesV1 = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                                    kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;

int landlock_abi() {
  const long abi =
      ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool allow(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd.get();
  return ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

bool confine_writes(std::span<const std::filesystem::path> folders) {
  // Renames across folders (the bundle swap) need REFER, which the first ABI cannot grant.
  const int abi = landlock_abi();
  if (abi < 2) return false;
  std::uint64_t handled = kWritesV1 | kRefer;
  if (abi >= 3) handled |= kTruncate;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const UniqueFd ruleset(
      static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return false;
  for (const auto& folder : folders)
    if (!allow(ruleset.get(), folder, handled)) return false;
  // Libraries open it for writing now and then; writing there changes nothing.
  (void)allow(ruleset.get(), "/dev/null", handled & (kWriteFile | kTruncate));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(__NR_landlock_restrict_self, ruleset.get(), 0) == 0;
}

std::vector<std::filesystem::path> desktop_settings_folders() {
  // As GLib picks the folder: the runtime folder, else the cache folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return {std::filesystem::path(runtime) / "dconf"};
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return {std::filesystem::path(cache) / "dconf"};
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return {std::filesystem::path(home) / ".cache/dconf"};
  return {};
}

bool end_with_parent(int signal) {
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return false;
  // The parent may have gone before the request took effect.
  if (::getppid() != parent) ::raise(signal);
  return true;
}

}  // namespace quillory::host
