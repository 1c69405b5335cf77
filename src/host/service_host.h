// OS differences of the service toolkit (one variant per operating system, src/host/<os>/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::host {

// The tool that shows a folder in the file manager ("xdg-open", "open"), found by find_tool.
std::string_view open_folder_program();
// The login shell asked for the PATH a terminal would have, or nothing when unknown.
std::optional<std::string> login_shell();
// The running executable's own path, or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();
// This build's target triple, which names a Node runtime shipped beside the executable.
std::string_view target_triple();

}  // namespace quillory::host
