#include "lib/service/http_reply.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/os_error.h"
#include "base/text.h"

namespace quillory::service {

ReplyParts split_reply(std::string_view text) {
  ReplyParts parts;
  // The code comes from the status line only: a "200" later in the head or the body must not
  // make a failed reply look healthy.
  std::string_view status_line = text.substr(0, text.find('\n'));
  auto tokens = split_whitespace(status_line);
  if (tokens.size() >= 2) parts.status = parse_decimal<std::uint16_t>(tokens[1]);
  // The whole rest is the body, blank lines inside it included.
  if (auto end = text.find("\r\n\r\n"); end != std::string_view::npos)
    parts.body = text.substr(end + 4);
  return parts;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {  // e.g. allocation failure
    return std::nullopt;
  }
}

std::optional<nlohmann::json> value_of_get_reply(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  auto parts = split_reply(raw);
  if (parts.status != 200 || !parts.body) return std::nullopt;
  return parse_json_text(*parts.body);
}

Result<PostReply> value_of_post_reply(std::string_view raw) {
  if (!is_valid_utf8(raw)) return fail(os_error(EILSEQ));
  auto parts = split_reply(raw);
  PostReply reply;
  reply.ok = parts.status && *parts.status >= 200 && *parts.status <= 299;
  std::optional<nlohmann::json> value;
  if (parts.body) value = parse_json_text(*parts.body);
  if (value) {
    reply.value = std::move(*value);
  } else {
    reply.value = nlohmann::json::object();
    reply.value["error"] = std::string(utf8_prefix(raw, kErrorExcerptChars));
  }
  return reply;
}

}  // namespace quillory::service
