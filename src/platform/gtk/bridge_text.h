// The page side of the command bridge and the texts that cross it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/types.h"

namespace quillory::platform::gtk {

// Name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandler = "quillory";

// The script world that holds the bridge's half: page scripts never run in it, and only the
// top frame has it.
inline constexpr std::string_view kBridgeWorld = "quillory-bridge";

// A fresh secret for one web view: its top-level pages send it with every call, so a message
// that reaches the handler some other way is not taken for the page's.
std::string new_bridge_token();

// Injected at document start into every top-level page, in the page's world: window.quillory
// with invoke(cmd, args) -> Promise and listen(event, handler) -> unlisten.
std::string bridge_page_script();
// Injected beside it into the bridge's world: takes the page's calls, refuses oversized ones,
// and posts the rest with the token.
std::string bridge_world_script(std::string_view token);

// The text the page's invoke() parses: [true, value] resolves with value, [false, "text"]
// rejects with the text. One string keeps the members of objects in their order.
std::string encode_reply(const Result<Json>& reply);

// Delivers an event to the listeners of the page it runs in.
std::string emit_script(std::string_view event, const Json& payload);

}  // namespace quillory::platform::gtk
