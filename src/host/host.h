// Small OS services with one variant per operating system (src/host/<os>/).
#pragma once

#include <filesystem>
#include <optional>

namespace quillory::host {

// The user's home folder: $HOME, else the password database.
std::optional<std::filesystem::path> home_dir();
// The per-user folder that holds the application data directory
// (Linux: $XDG_DATA_HOME, else ~/.local/share; macOS: ~/Library/Application Support).
std::optional<std::filesystem::path> user_data_root();

}  // namespace quillory::host
