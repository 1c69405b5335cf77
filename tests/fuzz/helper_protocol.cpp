// What the app and its update helper hand each other: reading a request or a line never
// crashes, and whatever reads back is written again the same way (a round trip is stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/updates/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::updates;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto request = parse_request(raw)) {
    const std::string text = request_text(*request);
    auto again = parse_request(text);
    if (!again || request_text(*again) != text) std::abort();
  }
  const HelperLine line = parse_line(raw);
  switch (line.kind) {
    case HelperLine::Kind::checked: {
      const std::string text = check_line(line.outcome, line.found.value_or(PendingUpdate{}));
      if (line.outcome == CheckOutcome::found && !line.found) std::abort();
      auto again = parse_line(std::string_view(text).substr(0, text.size() - 1));
      if (again.kind != HelperLine::Kind::checked || again.outcome != line.outcome) std::abort();
      break;
    }
    case HelperLine::Kind::failed: {
      const std::string text = failure_line(line.failure);
      auto again = parse_line(std::string_view(text).substr(0, text.size() - 1));
      if (again.kind != HelperLine::Kind::failed || again.failure.kind != line.failure.kind ||
          again.failure.detail != line.failure.detail)
        std::abort();
      break;
    }
    case HelperLine::Kind::progress:
      if (!line.progress.is_object()) std::abort();
      break;
    default:
      break;
  }
  return 0;
}
