// Unpacks a gzip tar holding one top folder into a fresh folder, refusing hostile entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/updates/failure.h"

namespace quillory::updates {

// An entry's path inside the bundle (the top folder dropped), or why it is refused: absolute
// paths, "." and ".." parts, and a top folder other than `top` (set by the first entry).
Expected<std::vector<std::string>, std::string> bundle_relative_path(std::string_view entry_path,
                                                                     std::string& top);
// True when a symlink at `location` (parts inside the bundle) with this target stays inside.
bool link_stays_inside(const std::vector<std::string>& location, std::string_view target);

// Unpacks `package` into `dest`, which must not exist yet. Refuses (as `other`) absolute paths,
// "..", links leading outside, hard links, devices, FIFOs, sockets, entries through links, a
// second top folder; an unreadable archive is not_installed.
Expected<void, UpdateFailure> unpack_bundle(const std::filesystem::path& package,
                                            const std::filesystem::path& dest);
// The same from an open package, read from its start; the descriptor stays open.
Expected<void, UpdateFailure> unpack_bundle_fd(int package_fd, const std::filesystem::path& dest);

}  // namespace quillory::updates
