/*
 * Linux variant of the bundle swap calls, each turning a failed system call into its errno.
 */
#include "host/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quillory::host {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // The result is computed before fd closes the folder, so that close cannot overwrite errno.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace quillory::host
