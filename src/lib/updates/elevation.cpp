#include "lib/updates/elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "host/tools.h"
#include "lib/config/app_config.h"
#include "lib/updates/io_module.h"
#include "lib/updates/minisign.h"
#include "lib/updates/remove_on_exit.h"

extern char** environ;

namespace quillory::updates {
namespace {

namespace fs = std::filesystem;

constexpr int kHelperBase = 64;
constexpr int kHelperPermission = 90;

constexpr std::size_t kSignatureCap = 16 * 1024;

// 0 when `fd` is of the wanted type, belongs to `owner` and no group or other user may write it.
int owned_alone(int fd, uid_t owner, mode_t type) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & S_IFMT) != type) return ENOTDIR;
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

Unexpected<UpdateFailure> untrusted(const std::string& what, int err) {
  return fail_update(FailureKind::untrusted_folder, what + ": " + os_error(err));
}

}  // namespace

Expected<TrustedBundle, UpdateFailure> open_trusted_bundle(const fs::path& bundle,
                                                           std::string_view executable_name,
                                                           const TrustAnchor& anchor) {
  const fs::path below = bundle.lexically_relative(anchor.root);
  if (!bundle.is_absolute() || below.empty() || *below.begin() == ".." || below == ".")
    return untrusted(bundle.string(), EINVAL);
  const UniqueFd root(::open(anchor.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return untrusted(anchor.root.string(), errno);
  if (int e = owned_alone(root.get(), anchor.owner, S_IFDIR); e != 0)
    return untrusted(anchor.root.string(), e);
  std::string failed_at;
  const auto folder_check = [&](int fd, const std::string& name) {
    failed_at = name;
    return owned_alone(fd, anchor.owner, S_IFDIR);
  };
  auto folder = open_below(root.get(), below, O_PATH | O_DIRECTORY, folder_check);
  if (!folder) return untrusted(failed_at.empty() ? bundle.string() : failed_at, folder.error());
  const auto file_check = [&](int fd, const std::string& name) {
    failed_at = name;
    return owned_alone(fd, anchor.owner, S_IFREG);
  };
  // O_PATH with O_NOFOLLOW would open a link itself: the type check refuses it.
  if (auto exe = open_below(folder->get(), fs::path(executable_name), O_PATH, file_check); !exe)
    return untrusted(std::string(executable_name), exe.error());
  auto lib = open_below(folder->get(), "lib", O_PATH | O_DIRECTORY, folder_check);
  if (!lib) return untrusted("lib", lib.error());
  const fs::path module_name = fs::path(kUpdaterModulePath).filename();
  auto module = open_below(lib->get(), module_name, O_RDONLY | O_NONBLOCK, file_check);
  if (!module) return untrusted(module_name.string(), module.error());
  return TrustedBundle{std::move(*folder), std::move(*module)};
}

Launcher default_launcher(std::stop_token stop) {
  return [stop](const std::vector<std::string>& argv) -> Expected<int, int> {
    if (argv.empty()) return Unexpected<int>(EINVAL);
    // pkexec (and any bare name) from the system's folders only, never through PATH.
    const auto program = host::find_tool(argv[0]);
    if (!program) return Unexpected<int>(ENOENT);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int err = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, args.data(), environ);
        err != 0)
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
                     std::string_view pubkey, const SwapOps& ops, const TrustAnchor& anchor) {
  return run_apply_update(args, executable, UpdateKeys{std::string(pubkey), {}}, ops, anchor);
}

int run_apply_update(std::span<const std::string> args, const fs::path& executable,
                     const UpdateKeys& keys, const SwapOps& ops, const TrustAnchor& anchor) {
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
  // Nothing of the bundle is loaded or run before it is known that only root could have put it
  // there; the module is then loaded from the very file that was checked. The path as given is
  // walked, so a link anywhere on it is refused.
  auto trusted = open_trusted_bundle(bundle, executable.filename().string(), anchor);
  if (!trusted) return helper_exit_status(Unexpected<UpdateFailure>(trusted.error()));
  auto version = parse_release_version(args[3]);
  if (!version) return refuse();
  // Never back to an older (signed, but perhaps vulnerable) release.
  if (!(*version > config::app_version())) return refuse();
  // The caller's files are opened once, without following a link or waiting on a FIFO.
  const auto text = read_capped(AT_FDCWD, signature_file.c_str(), kSignatureCap);
  if (!text) return helper_exit_status(fail_update(FailureKind::signature));
  const UniqueFd given(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!given) return helper_exit_status(fs_error(errno, "open package"));
  struct stat st {};
  if (::fstat(given.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  if (!load_updater_module_fd(trusted->module.get())) return refuse();
  auto sig = parse_signature(*text);
  if (!sig) return helper_exit_status(Unexpected<UpdateFailure>(sig.error()));
  auto key = key_for_signature(keys, *sig);
  if (!key) return helper_exit_status(Unexpected<UpdateFailure>(key.error()));
  // The package is copied to a private file that only we can change; that one descriptor is
  // verified and unpacked.
  std::string pattern = (fs::temp_directory_path(ec) / "quillory-apply.XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return helper_exit_status(fs_error(errno, "mkdtemp"));
  RemoveOnExit cleanup(pattern);
  const fs::path copy = fs::path(pattern) / "package.tar.gz";
  const UniqueFd fd(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return helper_exit_status(fs_error(errno, "private copy"));
  if (int copied = copy_fd(given.get(), fd.get()); copied != 0)
    return helper_exit_status(fs_error(copied, "private copy"));
  if (auto ok = verify_package_fd(*key, *sig, fd.get(), *version); !ok)
    return helper_exit_status(ok);
  // Termination signals wait until the bundles are swapped; SIGKILL still ends the helper, and
  // the next start recovers from that.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  const auto outcome = install_bundle_fd(fd.get(), own, ops);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return helper_exit_status(outcome);
}

std::optional<int> apply_update_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != kApplyUpdateFlag) return std::nullopt;
  std::vector<std::string> args(argv + 2, argv + argc);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return helper_exit_status(fail_update(FailureKind::other));
  const auto settings = config::updater_settings();
  return run_apply_update(args, exe, UpdateKeys{settings.pubkey, settings.spare_pubkey},
                          default_swap_ops());
}

}  // namespace quillory::updates
