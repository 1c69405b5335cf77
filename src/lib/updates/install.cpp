#include "lib/updates/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "host/bundle_swap.h"
#include "lib/updates/qualify.h"
#include "lib/updates/recovery.h"
#include "lib/updates/remove_on_exit.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

// The user's workbench .env replaces whatever the package brought: it holds their keys. Both
// sides are opened one folder at a time from the bundle's descriptor without following a link,
// so a link planted in either tree cannot make an elevated install read or write another file.
Expected<void, UpdateFailure> carry_env(const fs::path& old_bundle, const fs::path& new_bundle) {
  const fs::path env_file(kWorkbenchEnv);
  const std::string name = env_file.filename().string();
  const UniqueFd old_dir(::open(old_bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old_dir) return {};
  auto in = open_below(old_dir.get(), env_file, O_RDONLY | O_NONBLOCK);
  if (!in) return {};
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const UniqueFd new_dir(::open(new_bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!new_dir) return fs_error(errno, "open new bundle");
  auto folder = open_below(new_dir.get(), env_file.parent_path(), O_PATH | O_DIRECTORY);
  if (!folder) return {};
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fs_error(errno, "replace packaged .env");
  UniqueFd out(::openat(folder->get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return fs_error(errno, "carry .env");
  int err = copy_fd(in->get(), out.get());
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 0777) != 0) err = errno;
  if (int closed = out.close(); err == 0) err = closed;
  if (err != 0) return fs_error(err, "carry .env");
  return {};
}

// Gives every entry of the new tree the old bundle's owner and group, links themselves
// included and never followed: an elevated install must not leave root's files behind.
Expected<void, UpdateFailure> take_owner(const fs::path& old_bundle, const fs::path& tree) {
  struct stat st {};
  if (::lstat(old_bundle.c_str(), &st) != 0) return fs_error(errno, "stat old bundle");
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return {};
  if (::lchown(tree.c_str(), st.st_uid, st.st_gid) != 0) return fs_error(errno, "lchown");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    if (::lchown(it->path().c_str(), st.st_uid, st.st_gid) != 0) return fs_error(errno, "lchown");
  if (ec) return fs_error(ec.value(), "walk new bundle");
  return {};
}

bool exchange_unsupported(int err) {
  return err == ENOSYS || err == EINVAL || err == ENOTSUP;
}

// Puts `fresh` where `bundle` is and the old bundle at `fresh`; undoes it when the parent cannot
// be made durable. `keep` is set when a copy must stay where it is because restoring failed.
Expected<void, UpdateFailure> swap_in(const fs::path& fresh, const fs::path& bundle,
                                      const fs::path& spare, const SwapOps& ops, bool& keep) {
  auto restore_failed = [&keep] {
    keep = true;
    return fail_update(FailureKind::restore_failed);
  };
  int err = ops.exchange(fresh, bundle);
  bool exchanged = err == 0;
  if (err != 0 && !exchange_unsupported(err)) {
    if (err == EXDEV) return fail_update(FailureKind::cross_volume);
    return fs_error(err, "exchange");
  }
  if (!exchanged) {
    // No swap on this file system: two moves, the old bundle aside first.
    if (int e = ops.rename(bundle, spare); e != 0)
      return e == EXDEV ? fail_update(FailureKind::cross_volume)
                        : fs_error(e, "move old bundle aside");
    if (int e = ops.rename(fresh, bundle); e != 0) {
      if (ops.rename(spare, bundle) != 0) return restore_failed();
      return fs_error(e, "move new bundle in");
    }
  }
  const fs::path parent = bundle.parent_path();
  if (int e = ops.sync_folder(parent); e != 0) {
    const bool restored = exchanged
                              ? ops.exchange(fresh, bundle) == 0
                              : ops.rename(bundle, fresh) == 0 && ops.rename(spare, bundle) == 0;
    if (!restored) return restore_failed();
    ops.sync_folder(parent);
    return fs_error(e, "sync parent");
  }
  return {};
}

// After a swap: the previous bundle (at `new` after an exchange) is kept at `old` and marked as
// waiting for the new version to qualify. False leaves it to be deleted like before.
bool keep_previous(const fs::path& staging, std::string_view version) {
  const fs::path kept = staging / "old", swapped_out = staging / "new";
  struct stat st {};
  if (::lstat(swapped_out.c_str(), &st) == 0 && ::rename(swapped_out.c_str(), kept.c_str()) != 0)
    return false;
  if (!is_installed_bundle(kept) || mark_kept_bundle(staging, version) != 0) return false;
  return host::sync_folder(staging) == 0;
}

}  // namespace

bool is_installed_bundle(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kBundleMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SwapOps default_swap_ops() {
  return SwapOps{
      host::exchange_paths,
      [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      host::sync_folder,
  };
}

Expected<void, UpdateFailure> install_bundle(const fs::path& package, const fs::path& bundle,
                                             const SwapOps& ops, std::string_view qualify_version) {
  const UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fs_error(errno, "open package");
  return install_bundle_fd(fd.get(), bundle, ops, qualify_version);
}

Expected<void, UpdateFailure> install_bundle_fd(int package_fd, const fs::path& bundle,
                                                const SwapOps& ops,
                                                std::string_view qualify_version) {
  return install_tree(
      [package_fd](const fs::path& fresh) { return unpack_bundle_fd(package_fd, fresh); }, bundle,
      ops, qualify_version);
}

Expected<void, UpdateFailure> install_tree(const BuildTree& build, const fs::path& bundle,
                                           const SwapOps& ops, std::string_view qualify_version) {
  recover_interrupted_installs(bundle.parent_path());
  if (!is_installed_bundle(bundle))
    return fail_update(FailureKind::not_installed, "no bundle marker");
  std::string pattern = (bundle.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fs_error(errno, "make private folder");
  const fs::path staging = pattern;
  RemoveOnExit cleanup(staging);  // after success it holds the old bundle
  // Held until the end: a recovery elsewhere leaves a running install alone.
  const UniqueFd lock(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) return fs_error(errno, "open private folder");
  if (::flock(lock.get(), LOCK_EX) != 0) return fs_error(errno, "lock private folder");
  {
    // Names the bundle, so a later start can put a stranded copy back.
    UniqueFd out(::openat(lock.get(), kStagingTarget.data(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return fs_error(errno, "write target name");
    const std::string name = bundle.filename().string();
    const bool written =
        ::write(out.get(), name.data(), name.size()) == static_cast<ssize_t>(name.size());
    if (out.close() != 0 || !written) return fs_error(EIO, "write target name");
  }

  const fs::path fresh = staging / "new";
  if (auto built = build(fresh); !built) return built;
  struct stat st {};
  if (::lstat((fresh / "quillory").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail_update(FailureKind::other, "no application in package");
  // The new bundle must update itself again.
  if (!is_installed_bundle(fresh)) std::ofstream(fresh / kBundleMarker).flush();
  if (auto carried = carry_env(bundle, fresh); !carried) return carried;
  if (auto owned = take_owner(bundle, fresh); !owned) return owned;
  if (int e = ops.sync_folder(fresh); e != 0) return fs_error(e, "sync new bundle");
  bool keep = false;
  auto swapped = swap_in(fresh, bundle, staging / "old", ops, keep);
  if (keep) cleanup.keep();
  if (swapped && !qualify_version.empty()) {
    // An earlier install still waiting to qualify keeps the last bundle known to start; the one
    // swapped out now never proved itself, so it goes, and the kept one waits for this version.
    if (auto earlier = find_kept_bundle(bundle); earlier && earlier->staging != staging)
      (void)mark_kept_bundle(earlier->staging, qualify_version);
    else if (keep_previous(staging, qualify_version))
      cleanup.keep();
  }
  return swapped;
}

}  // namespace quillory::updates
