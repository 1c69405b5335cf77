// Reading, copying and opening through descriptors, for code that must not be led elsewhere by
// a link or held up by a FIFO someone else planted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quillory {

// The whole of a small regular file `name` in `dir_fd` (AT_FDCWD for a path), opened without
// following a link and without waiting for a FIFO's writer; nothing when it cannot be opened, is
// not a regular file or is larger than `cap`.
std::optional<std::string> read_capped(int dir_fd, const char* name, std::size_t cap);

// Copies from the current offset of `from` to its end into `to`: 0 or the errno that stopped it.
int copy_fd(int from, int to);

// What open_below calls for every step it opened (the folders on the way, and the last entry);
// a non-zero errno ends the walk with that error.
using StepCheck = std::function<int(int fd, const std::string& name)>;

// Opens `relative` below the folder `dir_fd` one component at a time, never following a link:
// each folder on the way with O_PATH|O_DIRECTORY|O_NOFOLLOW, the last entry with `last_flags`
// (O_NOFOLLOW and O_CLOEXEC are always added). "." and ".." components and an absolute path are
// refused (EINVAL). The errno of the first step that failed is the error.
Expected<UniqueFd, int> open_below(int dir_fd, const std::filesystem::path& relative,
                                   int last_flags, const StepCheck& check = {});

}  // namespace quillory
