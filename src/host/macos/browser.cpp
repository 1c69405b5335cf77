/*
 * Hands the URL as the single argument to the system's open command through spawn_detached,
 * without waiting for it.
 */
#include "host/browser.h"

#include "host/posix/browser_spawn.h"

namespace quillory::host {

bool open_in_browser(std::string_view url) {
  return spawn_detached("open", url);
}

}  // namespace quillory::host
