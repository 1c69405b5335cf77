// Reading a reply of the workbench service: status line and body, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillory::service {

struct PostReply {
  bool ok = false;  // status 2xx
  nlohmann::json value;
};

struct ReplyParts {
  // The second token of the status line (the first line), as a number.
  std::optional<std::uint16_t> status;
  // Everything after the first blank line; nothing when the head never ends.
  std::optional<std::string_view> body;
};

// How much of a reply that is not JSON is handed back under `error`, in code points.
inline constexpr std::size_t kErrorExcerptChars = 200;

ReplyParts split_reply(std::string_view text);
// One JSON value, whitespace around it allowed, nothing else; never throws.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// The GET rules: the body's JSON value of a valid UTF-8, status 200 reply, else nothing.
std::optional<nlohmann::json> value_of_get_reply(std::string_view raw);
// The POST rules: ok for 2xx, the body's JSON value or {"error": first 200 characters of the
// reply}. Fails (system text) only when the reply is not UTF-8.
Result<PostReply> value_of_post_reply(std::string_view raw);

}  // namespace quillory::service
