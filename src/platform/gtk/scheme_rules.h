// What the app's own URL scheme serves: the compiled-in pages, HTML with the security policy.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace quillory::platform::gtk {

inline constexpr std::string_view kScheme = "quillory";
inline constexpr std::string_view kEmbeddedHost = "localhost";
inline constexpr std::string_view kEmbeddedOrigin = "quillory://localhost";

struct SchemeResponse {
  int status = 200;
  std::string reason;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type; HTML adds the policy
  std::span<const unsigned char> body;
};

// The answer for quillory://<host><path>.
SchemeResponse embedded_response(std::string_view host, std::string_view path,
                                 const EmbeddedPages& pages);

// A window's content as an address: a bare page name ("index.html") is that embedded page on
// the app's scheme; an absolute URL stays as it is.
std::string content_url(std::string_view url);

}  // namespace quillory::platform::gtk
