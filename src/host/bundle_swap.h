// Putting a new application bundle in place of the running one.
#pragma once

#include <filesystem>

namespace quillory::host {

// Swaps two paths in one step (both must exist, same file system). 0 or the errno;
// ENOSYS/EINVAL/ENOTSUP when the file system cannot swap.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Makes the folder's entries durable. 0 or the errno.
int sync_folder(const std::filesystem::path& folder);

}  // namespace quillory::host
