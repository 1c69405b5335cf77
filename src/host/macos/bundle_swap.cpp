/*
 * Swaps two existing paths in one atomic step and flushes a folder to disk, each returning 0 or
 * the errno value.
 */
#include "host/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quillory::host {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
}

int sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // On macOS a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive to
  // write it out.
  return ::fcntl(fd.get(), F_FULLFSYNC) == 0 ? 0 : errno;
}

}  // namespace quillory::host
