// Replies of the workbench service: reading them never crashes, and what comes back keeps the
// rules (a GET value only from a 200 status line; a POST substitute that is the reply's start).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "lib/service/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  using namespace quillory::service;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const bool utf8 = is_valid_utf8(raw);

  if (auto value = value_of_get_reply(raw)) {
    if (!utf8 || split_reply(raw).status != 200) std::abort();
    (void)value->dump();
  }

  auto post = value_of_post_reply(raw);
  if (post.has_value() != utf8) std::abort();
  if (!post) return 0;
  const auto parts = split_reply(raw);
  if (post->ok != (parts.status && *parts.status >= 200 && *parts.status <= 299)) std::abort();
  const bool parsed = parts.body && parse_json_text(*parts.body).has_value();
  if (!parsed) {
    const std::string excerpt = post->value.at("error").get<std::string>();
    if (post->value.size() != 1 || !raw.starts_with(excerpt)) std::abort();
    if (excerpt != utf8_prefix(raw, kErrorExcerptChars)) std::abort();
  }
  (void)post->value.dump();  // every string in it is valid UTF-8
  return 0;
}
