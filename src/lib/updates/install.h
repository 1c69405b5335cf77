// Installing a verified package in place of the running bundle, with rollback and elevation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

// The marker file of an installed bundle, beside the executable.
inline constexpr std::string_view kBundleMarker = ".quillory-bundle";
// The user data inside a bundle that an update keeps.
inline constexpr std::string_view kWorkbenchEnv = "resources/workbench/.env";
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

// Unpacks `package` beside `bundle`, carries the workbench .env over, and swaps the new bundle
// in; the old one is deleted after success, put back on failure. Nothing stays beside it.
Expected<void, UpdateFailure> install_bundle(const std::filesystem::path& package,
                                             const std::filesystem::path& bundle,
                                             const SwapOps& ops);

// Runs a program and returns its exit status; the error is the errno of starting it.
using Launcher = std::function<Expected<int, int>(const std::vector<std::string>& argv)>;
Launcher default_launcher();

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
// the package verifies against `pubkey` for the version), then installs. Returns the exit status.
int run_apply_update(std::span<const std::string> args, const std::filesystem::path& executable,
                     std::string_view pubkey, const SwapOps& ops);
// main()'s entry: nothing when argv does not ask for the helper mode, else its exit status.
std::optional<int> apply_update_main(int argc, char** argv);

}  // namespace quillory::updates
