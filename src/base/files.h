// Folder helpers shared by the subsystems that keep files.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quillory {

// Creates `dir` with all missing parents (0777 before the umask); an existing one is fine.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir);

// Creates `dir` for this user alone: missing parents as create_dirs does, `dir` itself with mode
// 0700 whatever the umask. An existing `dir` is set to 0700 too; another user's folder is
// refused. An existing link is followed (a user who keeps the data on another disk): the folder
// it leads to must be this user's, and keeps its own mode.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& dir);

// Copies the tree under `source` into `target` (created first), replacing files of the same
// name and leaving other files in `target` alone. Stops at the first failure with the system's
// text; what was copied until then stays.
[[nodiscard]] Status copy_dir(const std::filesystem::path& source,
                              const std::filesystem::path& target);

}  // namespace quillory
