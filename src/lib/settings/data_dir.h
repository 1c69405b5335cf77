// Where the per-user files live.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quillory::settings {

// The macOS build names the Application Support folder; this build names its own place.
#if defined(__APPLE__)
inline constexpr std::string_view kNoDataDir = "无法定位 Application Support。";
#else
inline constexpr std::string_view kNoDataDir =
    "无法定位数据文件夹（$XDG_DATA_HOME/Quillory 或 ~/.local/share/Quillory）。";
#endif

// The application data directory (computed only, nothing is created).
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

}  // namespace quillory::settings
