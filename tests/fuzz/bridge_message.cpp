// Bridge message reader: never crashes; whatever it accepts was a complete message of the one
// shape, within the caps, with the right token, and a refused command never gets arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bridge_message.h"

// Compiled in here so the fuzzer's coverage and sanitizers reach it (see secrets_file.cpp).
#include "platform/bridge_message.cpp"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool refused_command = false;
  auto check = [&](std::string_view command) -> Status {
    // Every other command is refused, so both paths are taken.
    if (command.size() % 2 == 1) {
      refused_command = true;
      return fail("refused");
    }
    return {};
  };
  auto message = parse_bridge_message(text, "tok", check);
  if (!message) return 0;
  if (refused_command) std::abort();
  if (size > kBridgeMessageMaxBytes) std::abort();
  if (depth_of(message->args) + 1 > kBridgeMessageMaxDepth) std::abort();
  // The accepted text is JSON whose token member is the expected one.
  auto whole = nlohmann::json::parse(text, nullptr, false);
  if (whole.is_discarded() || !whole.is_object() || whole.value("token", "") != "tok" ||
      whole.value("cmd", "") != message->command)
    std::abort();
  return 0;
}
