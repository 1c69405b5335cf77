// Starts a program detached: found in the system's folders, run directly with its one argument
// (no shell parses anything), in a process group of its own and collected on a small thread
// whenever it ends, so no one waits for it.
#pragma once

#include <string_view>

namespace quillory::host {

bool spawn_detached(std::string_view program, std::string_view argument);

}  // namespace quillory::host
