// Where the per-user files live.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quillory::settings {

inline constexpr std::string_view kNoDataDir = "无法定位 Application Support。";

// The application data directory (computed only, nothing is created).
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

}  // namespace quillory::settings
