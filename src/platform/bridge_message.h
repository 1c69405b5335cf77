// The message a page's bridge script posts, read under caps: it is outside input (any script in
// the page can post one), so its size and nesting are bounded and the command is checked
// before the arguments are built.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillory::platform {

inline constexpr std::size_t kBridgeMessageMaxBytes = 1024 * 1024;
// Nesting of the whole message: the message object is level 1, an `args` object level 2.
inline constexpr std::size_t kBridgeMessageMaxDepth = 128;

// The bridge's own refusals (short English texts, like the other bridge errors).
inline constexpr std::string_view kBridgeTooLarge = "bridge message too large";
inline constexpr std::string_view kBridgeTooDeep = "bridge message nested too deeply";
inline constexpr std::string_view kBridgeMalformed = "malformed bridge message";
inline constexpr std::string_view kBridgeUnavailable = "the command bridge is not available here";

struct BridgeMessage {
  std::string command;
  nlohmann::json args;  // an empty object when the message has none
};

// Says whether the page may call `command`: an error refuses the call with its text.
using CommandCheck = std::function<Status(std::string_view command)>;

// The message is {"token": <string>, "cmd": <string>, "args": <any JSON>} with its members in
// exactly this order (`args` may be left out). Refused, in this order: a text over the size
// cap; malformed JSON or any other shape; a token other than `token`; a command that `check`
// refuses, before `args` is read; nesting over the depth cap.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token,
                                           const CommandCheck& check);

}  // namespace quillory::platform
