// Where the per-user files live, seeding the workbench data, and showing it to the user.
#pragma once

#include <filesystem>

#include "lib/common/result.h"

namespace quillory::platform {
class App;
}

namespace quillory::service {

inline constexpr std::string_view kNoDataDir = "无法定位 Application Support。";

// The application data directory (computed only, nothing is created).
Result<std::filesystem::path> app_data_dir();

// Creates `dir` with all missing parents (0777 before the umask); an existing one is fine.
Status create_dirs(const std::filesystem::path& dir);

// Creates `dir` for this user alone: missing parents as create_dirs does, `dir` itself with mode
// 0700 whatever the umask. An existing `dir` is set to 0700 too; one that is not a folder of
// this user (a link, another user's folder) is refused.
Status create_private_dir(const std::filesystem::path& dir);

// Copies the tree under `source` into `target` (created first), replacing files of the same
// name and leaving other files in `target` alone. Stops at the first failure with the system's
// text; what was copied until then stays.
Status copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Shows the workbench data directory (`jobs_dir` of the AppState) in the file manager. The
// tool is started and not waited for (it may wait for the file manager's window); it is
// collected off this thread. Fails only when the tool cannot be started.
Status open_data_dir(platform::App& app);
// The same for any folder.
Status open_folder(const std::filesystem::path& folder);

}  // namespace quillory::service
