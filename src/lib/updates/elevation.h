// Installing with administrator rights: the pkexec run from the app, and the executable's helper
// mode that it starts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.h"
#include "base/unique_fd.h"
#include "lib/updates/failure.h"
#include "lib/updates/install.h"
#include "lib/updates/trusted_keys.h"

namespace quillory::updates {

// The executable's helper mode that performs an elevated install.
inline constexpr std::string_view kApplyUpdateFlag = "--apply-update";

// Where the trust walk starts and whose files it trusts: `/` and root for every real install;
// tests start in a folder of their own.
struct TrustAnchor {
  std::filesystem::path root = "/";
  uid_t owner = 0;
};

// A bundle that only the anchor's owner can change, with the descriptors that were checked.
struct TrustedBundle {
  UniqueFd folder;  // O_PATH
  UniqueFd module;  // lib/quillory-updater.so, open for reading
};

// Walks from the anchor's root to `bundle` one folder at a time without following links, and
// requires every folder on the way, `executable_name` in the bundle, its `lib/` and the updater
// module to belong to the anchor's owner and to be writable by no group or other user. What an
// elevated install runs or loads is then only what the administrator could have put there. The
// failure is `untrusted_folder`; its detail names the entry.
Expected<TrustedBundle, UpdateFailure> open_trusted_bundle(const std::filesystem::path& bundle,
                                                           std::string_view executable_name,
                                                           const TrustAnchor& anchor = {});

// Runs a program and returns its exit status; the error is the errno of starting it.
using Launcher = std::function<Expected<int, int>(const std::vector<std::string>& argv)>;
// Gives up waiting (ECANCELED, the program asked to end) once `stop` is requested.
Launcher default_launcher(std::stop_token stop = {});

// The pkexec command line that installs through the executable's helper mode.
std::vector<std::string> elevated_command(const std::filesystem::path& executable,
                                          const std::filesystem::path& bundle,
                                          const std::filesystem::path& package,
                                          const std::filesystem::path& signature_file,
                                          std::string_view version);
// The failure for the elevated run's outcome: pkexec's 126/127 are a refused authorisation, no
// pkexec is the permission failure, a helper failure carries its kind in the exit status.
Expected<void, UpdateFailure> elevated_outcome(const Expected<int, int>& status);
int helper_exit_status(const Expected<void, UpdateFailure>& outcome);

// The helper mode: re-checks its arguments (the bundle is the one holding `executable`, marked,
// and passes open_trusted_bundle; the version is newer than the running one; the package and
// signature are regular files, and the package verifies against the one of `keys` it names, for
// the version), loads the updater module from the descriptor it checked, then installs. Returns
// the exit status.
int run_apply_update(std::span<const std::string> args, const std::filesystem::path& executable,
                     const UpdateKeys& keys, const SwapOps& ops, const TrustAnchor& anchor = {});
// A build with one key and no spare.
int run_apply_update(std::span<const std::string> args, const std::filesystem::path& executable,
                     std::string_view pubkey, const SwapOps& ops, const TrustAnchor& anchor = {});
// main()'s entry: nothing when argv does not ask for the helper mode, else its exit status.
std::optional<int> apply_update_main(int argc, char** argv);

}  // namespace quillory::updates
