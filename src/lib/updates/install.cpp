#include "lib/updates/install.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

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

Unexpected<UpdateFailure> fs_error(int err, std::string what) {
  return Unexpected<UpdateFailure>(fs_failure(err, std::move(what)));
}

// Copies the workbench .env of the old bundle when the new one has none.
Expected<void, UpdateFailure> carry_env(const fs::path& old_bundle, const fs::path& new_bundle) {
  const fs::path from = old_bundle / kWorkbenchEnv, to = new_bundle / kWorkbenchEnv;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::lstat(to.c_str(), &st) == 0) return {};
  std::error_code ec;
  if (!fs::is_directory(to.parent_path(), ec)) return {};
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fs_error(ec.value(), "carry .env");
  return {};
}

bool exchange_unsupported(int err) {
  return err == ENOSYS || err == EINVAL || err == ENOTSUP;
}

// Puts `fresh` where `bundle` is and the old bundle at `fresh`; undoes it when the parent cannot
// be made durable.
Expected<void, UpdateFailure> swap_in(const fs::path& fresh, const fs::path& bundle,
                                      const fs::path& spare, const SwapOps& ops) {
  int err = ops.exchange(fresh, bundle);
  bool exchanged = err == 0;
  if (err != 0 && !exchange_unsupported(err)) {
    if (err == EXDEV) return Unexpected<UpdateFailure>(failure(FailureKind::cross_volume));
    return fs_error(err, "exchange");
  }
  if (!exchanged) {
    // No swap on this file system: two moves, the old bundle aside first.
    if (int e = ops.rename(bundle, spare); e != 0)
      return e == EXDEV ? Unexpected<UpdateFailure>(failure(FailureKind::cross_volume))
                        : fs_error(e, "move old bundle aside");
    if (int e = ops.rename(fresh, bundle); e != 0) {
      if (ops.rename(spare, bundle) != 0)
        return Unexpected<UpdateFailure>(failure(FailureKind::restore_failed));
      return fs_error(e, "move new bundle in");
    }
  }
  const fs::path parent = bundle.parent_path();
  if (int e = ops.sync_folder(parent); e != 0) {
    const bool restored = exchanged
                              ? ops.exchange(fresh, bundle) == 0
                              : ops.rename(bundle, fresh) == 0 && ops.rename(spare, bundle) == 0;
    if (!restored) return Unexpected<UpdateFailure>(failure(FailureKind::restore_failed));
    ops.sync_folder(parent);
    return fs_error(e, "sync parent");
  }
  return {};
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
                                             const SwapOps& ops) {
  if (!is_installed_bundle(bundle))
    return Unexpected<UpdateFailure>(failure(FailureKind::not_installed, "no bundle marker"));
  std::string pattern = (bundle.parent_path() / ".quillory-update.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fs_error(errno, "make private folder");
  const fs::path staging = pattern;
  RemoveOnExit cleanup(staging);  // after success it holds the old bundle

  const fs::path fresh = staging / "new";
  if (auto unpacked = unpack_bundle(package, fresh); !unpacked) return unpacked;
  struct stat st {};
  if (::lstat((fresh / "quillory").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Unexpected<UpdateFailure>(failure(FailureKind::other, "no application in package"));
  // The new bundle must update itself again.
  if (!is_installed_bundle(fresh)) std::ofstream(fresh / kBundleMarker).flush();
  if (auto carried = carry_env(bundle, fresh); !carried) return carried;
  if (int e = ops.sync_folder(fresh); e != 0) return fs_error(e, "sync new bundle");
  return swap_in(fresh, bundle, staging / "old", ops);
}

Launcher default_launcher() {
  return [](const std::vector<std::string>& argv) -> Expected<int, int> {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0)
      return Unexpected<int>(err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return Unexpected<int>(errno);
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
  if (code == 126 || code == 127)
    return Unexpected<UpdateFailure>(failure(FailureKind::auth_refused));
  if (code == kHelperPermission) return fs_error(EACCES, "helper");
  if (code >= kHelperBase && code <= kHelperBase + static_cast<int>(FailureKind::other)) {
    auto kind = static_cast<FailureKind>(code - kHelperBase);
    if (kind == FailureKind::file_system) return fs_error(EIO, "helper");
    return Unexpected<UpdateFailure>(failure(kind, "helper"));
  }
  return Unexpected<UpdateFailure>(failure(FailureKind::other, "helper status"));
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
  auto refuse = [] {
    return helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::other)));
  };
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
  std::ifstream in(signature_file);
  std::stringstream text;
  text << in.rdbuf();
  auto key = parse_public_key(pubkey);
  if (!key) return helper_exit_status(Unexpected<UpdateFailure>(key.error()));
  auto sig = parse_signature(text.str());
  if (!sig) return helper_exit_status(Unexpected<UpdateFailure>(sig.error()));
  // Checked again on a private copy: the caller's file may change after it was verified.
  std::string pattern = (fs::temp_directory_path(ec) / "quillory-apply.XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return helper_exit_status(fs_error(errno, "mkdtemp"));
  RemoveOnExit cleanup(pattern);
  const fs::path copy = fs::path(pattern) / "package.tar.gz";
  if (!fs::copy_file(package, copy, ec) || ec)
    return helper_exit_status(fs_error(ec.value(), "copy"));
  if (auto ok = verify_package_file(*key, *sig, copy, *version); !ok) return helper_exit_status(ok);
  return helper_exit_status(install_bundle(copy, own, ops));
}

std::optional<int> apply_update_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != kApplyUpdateFlag) return std::nullopt;
  std::vector<std::string> args(argv + 2, argv + argc);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::other)));
  return run_apply_update(args, exe, config::updater_settings().pubkey, default_swap_ops());
}

}  // namespace quillory::updates
