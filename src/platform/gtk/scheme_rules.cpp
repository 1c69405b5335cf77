/*
 * Decides what a request on the app's scheme gets back and how a window's content becomes an
 * address, with nothing but strings and spans.
 */
#include "platform/gtk/scheme_rules.h"

#include <optional>

namespace quillory::platform::gtk {

namespace {
// Static storage, because the response body is a span that is read after the call returns; there
// is no terminating zero to serve.
constexpr unsigned char kNotFound[] = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};
}

SchemeResponse embedded_response(std::string_view host, std::string_view path,
                                 const EmbeddedPages& pages) {
  std::optional<EmbeddedPage> asset;
  if (host == kEmbeddedHost && path.starts_with('/') && pages.find) asset = pages.find(path);
  if (!asset) return {404, "Not Found", "text/plain", {{"Content-Type", "text/plain"}}, kNotFound};
  SchemeResponse response{200,
                          "OK",
                          std::string(asset->mime),
                          {{"Content-Type", std::string(asset->mime)}},
                          asset->data};
  if (asset->mime == "text/html")
    response.headers.emplace_back("Content-Security-Policy", pages.content_security_policy);
  return response;
}

std::string content_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:") ||
      url.starts_with("data:"))
    return std::string(url);
  std::string out(kEmbeddedOrigin);
  if (!url.starts_with('/')) out += '/';
  out += url;
  return out;
}

}  // namespace quillory::platform::gtk
