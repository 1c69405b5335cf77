// Finding the system's command-line tools (kill, ps, pgrep, lsof, pkexec, xdg-open …) by absolute
// path.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::host {

// The folders searched, in this order: the system's own, the local administrator's first as in
// root's default PATH. The app's PATH is never read: an empty or "." entry there, or a folder the
// user can write, would let any program run in a tool's place.
inline constexpr std::array<std::string_view, 6> kToolFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The first of `folders` that holds an executable regular file `name`. A name with a slash is
// taken as it is when it is an absolute path and nothing otherwise; an empty name is nothing.
std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               std::span<const std::string_view> folders);
// find_tool in kToolFolders (or in the folders a test set below).
std::optional<std::filesystem::path> find_tool(std::string_view name);

// For tests that stand in for a tool the app starts on its own (the browser opener): the folders
// searched instead of kToolFolders until reset with an empty list. Only code sets it; no
// environment variable or file can.
void set_tool_folders_for_tests(std::vector<std::string> folders);

}  // namespace quillory::host
