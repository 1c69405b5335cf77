#include "lib/updates/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "host/bundle_swap.h"
#include "lib/config/app_config.h"
#include "lib/updates/minisign.h"
#include "lib/updates/remove_on_exit.h"
#include "lib/updates/unpack.h"

extern char** environ;

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

constexpr int kHelperBase = 64;
constexpr int kHelperPermission = 90;

constexpr std::size_t kSignatureCap = 16 * 1024;
constexpr std::string_view kTargetFile = "target";

// Reads a whole small file opened without following links; nothing when it is not a regular
// file or larger than `cap`.
std::optional<std::string> read_capped(int dir_fd, const char* name, std::size_t cap) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > cap) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Copies between descriptors to the end of `from`.
int copy_fd(int from, int to) {
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// The user's workbench .env replaces whatever the package brought: it holds their keys. Read
// from a descriptor opened without following links, so a link planted in the old bundle
// cannot make an elevated install copy another file.
Expected<void, UpdateFailure> carry_env(const fs::path& old_bundle, const fs::path& new_bundle) {
  const fs::path from = old_bundle / kWorkbenchEnv, to = new_bundle / kWorkbenchEnv;
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return {};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return {};
  }
  struct stat dir {};
  if (::lstat(to.parent_path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
    ::close(in);
    return {};
  }
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(in);
    return fs_error(e, "replace packaged .env");
  }
  const int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fs_error(e, "carry .env");
  }
  int err = copy_fd(in, out);
  if (err == 0 && ::fchmod(out, st.st_mode & 0777) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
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

// A staging folder's name must be a plain entry of the apps folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One staging folder of an install that is not running: puts a stranded bundle back when the
// bundle path is missing, then removes the folder unless it still holds the only copy.
void recover_staging(const fs::path& apps, const std::string& entry) {
  const fs::path staging = apps / entry;
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // Only our own folders: an elevated helper must not move or delete what a user planted in a
  // folder they can write. A running install holds the lock; a killed one released it.
  struct stat own {};
  if (::fstat(dir, &own) != 0 || own.st_uid != ::geteuid() ||
      ::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    ::close(dir);
    return;
  }
  std::optional<std::string> target = read_capped(dir, kTargetFile.data(), 4096);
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
  if (bundle_in_place || !is_installed_bundle(old_copy)) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  ::close(dir);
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

Expected<void, UpdateFailure> install_bundle(const fs::path& package, const fs::path& bundle,
                                             const SwapOps& ops) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fs_error(errno, "open package");
  auto result = install_bundle_fd(fd, bundle, ops);
  ::close(fd);
  return result;
}

Expected<void, UpdateFailure> install_bundle_fd(int package_fd, const fs::path& bundle,
                                                const SwapOps& ops) {
  recover_interrupted_installs(bundle.parent_path());
  if (!is_installed_bundle(bundle))
    return fail_update(FailureKind::not_installed, "no bundle marker");
  std::string pattern = (bundle.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fs_error(errno, "make private folder");
  const fs::path staging = pattern;
  RemoveOnExit cleanup(staging);  // after success it holds the old bundle
  // Held until the end: a recovery elsewhere leaves a running install alone.
  const int lock = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) return fs_error(errno, "open private folder");
  struct CloseLock {
    int fd;
    ~CloseLock() { ::close(fd); }
  } close_lock{lock};
  if (::flock(lock, LOCK_EX) != 0) return fs_error(errno, "lock private folder");
  {
    // Names the bundle, so a later start can put a stranded copy back.
    const int out = ::openat(lock, kTargetFile.data(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return fs_error(errno, "write target name");
    const std::string name = bundle.filename().string();
    const bool written =
        ::write(out, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    if (::close(out) != 0 || !written) return fs_error(EIO, "write target name");
  }

  const fs::path fresh = staging / "new";
  if (auto unpacked = unpack_bundle_fd(package_fd, fresh); !unpacked) return unpacked;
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
  return swapped;
}

Launcher default_launcher(std::stop_token stop) {
  return [stop](const std::vector<std::string>& argv) -> Expected<int, int> {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0)
      return Unexpected<int>(err);
    // Polled, so an exit while the prompt is open is not held up until it is answered.
    int status = 0;
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return Unexpected<int>(errno);
      if (stop.stop_requested()) {
        // Ends the prompt; a helper already swapping runs as root and is not ours to signal.
        ::kill(pid, SIGTERM);
        return Unexpected<int>(ECANCELED);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
}

std::vector<std::string> elevated_command(const fs::path& executable, const fs::path& bundle,
                                          const fs::path& package, const fs::path& signature_file,
                                          std::string_view version) {
  return {"pkexec",         executable.string(),     std::string(kApplyUpdateFlag), bundle.string(),
          package.string(), signature_file.string(), std::string(version)};
}

Expected<void, UpdateFailure> elevated_outcome(const Expected<int, int>& status) {
  if (!status) {
    // Without pkexec there is no way to get the rights: the permission sentence.
    return fs_error(status.error() == ENOENT ? EACCES : status.error(), "start pkexec");
  }
  const int code = *status;
  if (code == 0) return {};
  if (code == 126 || code == 127) return fail_update(FailureKind::auth_refused);
  if (code == kHelperPermission) return fs_error(EACCES, "helper");
  if (code >= kHelperBase && code <= kHelperBase + static_cast<int>(FailureKind::other)) {
    auto kind = static_cast<FailureKind>(code - kHelperBase);
    if (kind == FailureKind::file_system) return fs_error(EIO, "helper");
    return fail_update(kind, "helper");
  }
  return fail_update(FailureKind::other, "helper status");
}

int helper_exit_status(const Expected<void, UpdateFailure>& outcome) {
  if (outcome) return 0;
  const UpdateFailure& f = outcome.error();
  if (f.kind == FailureKind::file_system && (f.os_error == EACCES || f.os_error == EPERM))
    return kHelperPermission;
  return kHelperBase + static_cast<int>(f.kind);
}

int run_apply_update(std::span<const std::string> args, const fs::path& executable,
                     std::string_view pubkey, const SwapOps& ops) {
  auto refuse = [] { return helper_exit_status(fail_update(FailureKind::other)); };
  // bundle, package, signature file, version: all given, paths absolute.
  if (args.size() != 4) return refuse();
  const fs::path bundle = args[0], package = args[1], signature_file = args[2];
  if (!bundle.is_absolute() || !package.is_absolute() || !signature_file.is_absolute())
    return refuse();
  // Only the bundle that holds this very executable is ever replaced.
  std::error_code ec;
  const fs::path own = fs::canonical(executable, ec).parent_path();
  if (ec || fs::canonical(bundle, ec) != own || ec || !is_installed_bundle(own)) return refuse();
  auto version = parse_release_version(args[3]);
  if (!version) return refuse();
  // Never back to an older (signed, but perhaps vulnerable) release.
  if (!(*version > config::app_version())) return refuse();
  const auto text = read_capped(AT_FDCWD, signature_file.c_str(), kSignatureCap);
  if (!text) return helper_exit_status(fail_update(FailureKind::signature));
  auto key = parse_public_key(pubkey);
  if (!key) return helper_exit_status(Unexpected<UpdateFailure>(key.error()));
  auto sig = parse_signature(*text);
  if (!sig) return helper_exit_status(Unexpected<UpdateFailure>(sig.error()));
  // The caller's file is opened once and copied to a private file that only we can change;
  // that one descriptor is verified and unpacked.
  const int given = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (given < 0) return helper_exit_status(fs_error(errno, "open package"));
  struct stat st {};
  if (::fstat(given, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(given);
    return refuse();
  }
  std::string pattern = (fs::temp_directory_path(ec) / "quillory-apply.XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) {
    ::close(given);
    return helper_exit_status(fs_error(errno, "mkdtemp"));
  }
  RemoveOnExit cleanup(pattern);
  const fs::path copy = fs::path(pattern) / "package.tar.gz";
  const int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(given);
    return helper_exit_status(fs_error(errno, "private copy"));
  }
  int copied = copy_fd(given, fd);
  ::close(given);
  Expected<void, UpdateFailure> outcome;
  if (copied != 0) {
    outcome = fs_error(copied, "private copy");
  } else if (auto ok = verify_package_fd(*key, *sig, fd, *version); !ok) {
    outcome = ok;
  } else {
    // Termination signals wait until the bundles are swapped; SIGKILL still ends the helper,
    // and the next start recovers from that.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&block, s);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    outcome = install_bundle_fd(fd, own, ops);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ::close(fd);
  return helper_exit_status(outcome);
}

std::optional<int> apply_update_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != kApplyUpdateFlag) return std::nullopt;
  std::vector<std::string> args(argv + 2, argv + argc);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return helper_exit_status(fail_update(FailureKind::other));
  return run_apply_update(args, exe, config::updater_settings().pubkey, default_swap_ops());
}

}  // namespace quillory::updates
