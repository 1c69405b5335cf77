// Starts a program detached: a short-lived /bin/sh puts it in the background and exits at once,
// so the program is nobody's child here and no one has to wait for it.
#pragma once

#include <string>
#include <string_view>

namespace quillory::host {

bool spawn_detached(const char* program, std::string_view argument);

}  // namespace quillory::host
