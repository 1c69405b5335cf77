// Content security policy of the embedded pages and the command permission table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace quillory::config {

// The policy itself (325 characters), without the settings script hash.
std::string_view base_content_security_policy();
// The policy sent with every embedded HTML page: the base policy with the settings script's
// SHA-256 among the script sources.
std::string content_security_policy();

// Whether a page in window `label`, showing content from `origin`, may invoke `command`.
// `embedded_origin` is the backend's origin for the embedded pages.
bool command_allowed(std::string_view label, std::string_view origin, std::string_view command,
                     std::string_view embedded_origin);

// Whether a page in window `label`, showing content from `origin`, may receive events: the
// pages that may call commands (both rules of the table grant listening).
bool events_allowed(std::string_view label, std::string_view origin,
                    std::string_view embedded_origin);

// Where a navigation of window `label`'s top page to `url` may go. `main` shows the embedded
// pages and the running service (http on 127.0.0.1 or localhost at `service_port`, 0 when none
// runs); `settings` only the embedded pages. Any other http(s) address goes to the user's
// browser, anything else is refused. A request for a new window never opens one: http(s) goes
// to the browser, anything else is refused.
platform::NavigationVerdict navigation_verdict(std::string_view label, std::string_view url,
                                               std::string_view embedded_origin,
                                               std::uint16_t service_port, bool new_window);

// The refusal text of the bridge.
std::string command_refused_text(std::string_view command);
// The bridge's text for a command no handler knows.
std::string unknown_command_text(std::string_view command);

}  // namespace quillory::config
