// Content security policy of the embedded pages and the command permission table.
#pragma once

#include <string>
#include <string_view>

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

// The refusal text of the bridge.
std::string command_refused_text(std::string_view command);
// The bridge's text for a command no handler knows.
std::string unknown_command_text(std::string_view command);

}  // namespace quillory::config
