// URL parsing: absolute addresses with a host part (scheme://host[:port]/path?query#fragment).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the URL names none
  std::string path;
  std::string query;
};

// Parses an absolute URL: scheme lower-cased, "." and ".." path segments removed, "/" for an
// empty path. Refuses controls and spaces, bad ports and hosts, and "scheme:" without "//".
Result<UrlParts> parse_url(std::string_view url);
enum class UrlHost { as_written, lower_case };
// The normalised written form of an absolute URL.
Result<std::string> normalize_url(std::string_view url, UrlHost host = UrlHost::as_written);
// scheme://host[:port] of an absolute URL; empty when it has none (about:blank, data:).
std::string url_origin(std::string_view url);

}  // namespace quillory
