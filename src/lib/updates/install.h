// Installing a verified package in place of the running bundle, with rollback and elevation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

// The marker file of an installed bundle, beside the executable.
inline constexpr std::string_view kBundleMarker = ".quillory-bundle";
// The user data inside a bundle that an update keeps.
inline constexpr std::string_view kWorkbenchEnv = "resources/workbench/.env";
// The name prefix of an install's private folder beside the bundle.
inline constexpr std::string_view kStagingPrefix = ".quillory-update.";
// The executable's helper mode that performs an elevated install.
inline constexpr std::string_view kApplyUpdateFlag = "--apply-update";

// True when `folder` is an installed bundle (holds the marker).
bool is_installed_bundle(const std::filesystem::path& folder);

// The file-system steps of the swap; tests replace them to fail at a chosen point.
struct SwapOps {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<int(const std::filesystem::path&)> sync_folder;
};
SwapOps default_swap_ops();

// Unpacks `package` beside `bundle`, keeps the user's workbench .env, gives the new tree the
// old bundle's owner, and swaps the new bundle in; the old one is deleted after success, put
// back on failure. When putting it back fails too, every copy stays where it is.
Expected<void, UpdateFailure> install_bundle(const std::filesystem::path& package,
                                             const std::filesystem::path& bundle,
                                             const SwapOps& ops);
// The same from an open package, read from its start.
Expected<void, UpdateFailure> install_bundle_fd(int package_fd, const std::filesystem::path& bundle,
                                                const SwapOps& ops);

// For installs that ended without cleaning up (killed, or restore failed) in `apps_folder`:
// puts a stranded bundle back where its path is missing, and removes their private folders
// unless one still holds the only copy. Installs still running are left alone.
void recover_interrupted_installs(const std::filesystem::path& apps_folder);
// The same at start, for the folder of the bundle holding `executable` (nothing outside one).
void recover_at_start(const std::filesystem::path& executable);
// recover_at_start for this process's executable.
void recover_running_bundle();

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

// The helper mode: re-checks its arguments (the bundle is the one holding `executable`, marked;
// the version is newer than the running one; the package verifies against `pubkey` for the
// version), then installs. Returns the exit status.
int run_apply_update(std::span<const std::string> args, const std::filesystem::path& executable,
                     std::string_view pubkey, const SwapOps& ops);
// main()'s entry: nothing when argv does not ask for the helper mode, else its exit status.
std::optional<int> apply_update_main(int argc, char** argv);

}  // namespace quillory::updates
