// The page side of the command bridge and the texts that cross it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/common/result.h"
#include "platform/types.h"

namespace quillory::platform::gtk {

// Name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandler = "quillory";

// A fresh secret for one web view: its top-level pages send it with every call, so a sub-frame
// that posts to the message handler directly is not taken for the page.
std::string new_bridge_token();

// Injected at document start into every top-level page: window.quillory with invoke(cmd, args)
// -> Promise and listen(event, handler) -> unlisten.
std::string bridge_script(std::string_view token);

struct BridgeCall {
  std::string command;
  nlohmann::json args;
};
// A message posted by the injected script; nothing when it is malformed or the token differs.
std::optional<BridgeCall> parse_bridge_message(std::string_view text, std::string_view token);

// The text the page's invoke() parses: [true, value] resolves with value, [false, "text"]
// rejects with the text. One string keeps the members of objects in their order.
std::string encode_reply(const Result<Json>& reply);

// Delivers an event to the listeners of the page it runs in.
std::string emit_script(std::string_view event, const Json& payload);

}  // namespace quillory::platform::gtk
