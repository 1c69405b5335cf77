// URL parsing (libcurl's parser).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/common/result.h"

namespace quillory {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the URL names none
  std::string path;
  std::string query;
};

// Parses an absolute URL; the error text is the parser's description.
Result<UrlParts> parse_url(std::string_view url);
// The normalised written form of an absolute URL.
Result<std::string> normalize_url(std::string_view url);
// scheme://host[:port] of an absolute URL; empty when it has none (about:blank, data:).
std::string url_origin(std::string_view url);

}  // namespace quillory
