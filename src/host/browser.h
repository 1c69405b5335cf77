// Opening an address in the user's own browser (one variant per operating system).
#pragma once

#include <string_view>

namespace quillory::host {

// Starts the system's opener for `url` ("xdg-open", "open") and does not wait for it. The
// address reaches it as one argument, never through a shell's parsing. False when it could not
// be started.
bool open_in_browser(std::string_view url);

}  // namespace quillory::host
