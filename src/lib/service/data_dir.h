// Where the per-user files live.
#pragma once

#include <filesystem>

#include "lib/common/result.h"

namespace quillory::service {

inline constexpr std::string_view kNoDataDir = "无法定位 Application Support。";

// The application data directory (computed only, nothing is created).
Result<std::filesystem::path> app_data_dir();

// Creates `dir` with all missing parents (0777 before the umask); an existing one is fine.
Status create_dirs(const std::filesystem::path& dir);

}  // namespace quillory::service
