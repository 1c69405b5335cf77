// Whole-file reads and crash-safe whole-file replacement for the settings files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory::settings {

// The whole file as bytes; nullopt when it cannot be opened or read (missing, a folder, ...).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `bytes`: a new file in the same folder, created with exactly `mode`
// (whatever the umask) from its first byte, written, flushed to disk and renamed over `path`; then
// the folder is flushed. A reader sees the old or the new content, never a mix, even if the process
// dies part-way. Errors are the system's own text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes `bytes` into `path` in place, creating it, for this user alone: mode 0600 whatever the
// umask, also when the file existed with another mode; a link at `path` is refused. For small
// files whose readers tolerate a torn write (a pid). Errors are the system's own text.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes `path`; a missing file is fine. Errors are the system's own text.
Status remove_file(const std::filesystem::path& path);

}  // namespace quillory::settings
