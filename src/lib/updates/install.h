// Installing a verified package in place of the running bundle, with rollback. What starts an
// install without the rights for it is in elevation.h; what mends an interrupted one, in
// recovery.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

// The marker file of an installed bundle, beside the executable.
inline constexpr std::string_view kBundleMarker = ".quillory-bundle";
// The user data inside a bundle that an update keeps.
inline constexpr std::string_view kWorkbenchEnv = "resources/workbench/.env";
// The name prefix of an install's private folder beside the bundle.
inline constexpr std::string_view kStagingPrefix = ".quillory-update.";
// The file in that folder naming the bundle it replaces.
inline constexpr std::string_view kStagingTarget = "target";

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
// old bundle's owner, and swaps the new bundle in; the old one is put back on failure. After
// success it is deleted, or, when `qualify_version` names the new version, kept in the private
// folder until that version has qualified (qualify.h). When putting it back fails too, every
// copy stays where it is.
Expected<void, UpdateFailure> install_bundle(const std::filesystem::path& package,
                                             const std::filesystem::path& bundle,
                                             const SwapOps& ops,
                                             std::string_view qualify_version = {});
// The same from an open package, read from its start.
Expected<void, UpdateFailure> install_bundle_fd(int package_fd, const std::filesystem::path& bundle,
                                                const SwapOps& ops,
                                                std::string_view qualify_version = {});
// The same with the new tree made by `build` in the folder it is given (not existing yet),
// in place of unpacking a package.
using BuildTree = std::function<Expected<void, UpdateFailure>(const std::filesystem::path& fresh)>;
Expected<void, UpdateFailure> install_tree(const BuildTree& build,
                                           const std::filesystem::path& bundle, const SwapOps& ops,
                                           std::string_view qualify_version = {});

}  // namespace quillory::updates
