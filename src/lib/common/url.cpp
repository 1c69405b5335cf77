/*
 * Splits and rewrites URLs with libcurl's parser. Each public function parses through
 * parse_handle, directly or by way of parse_url, and reads the pieces back with part, while
 * UrlHandle frees the parser's handle on every return path.
 */
#include "lib/common/url.h"

#include <curl/curl.h>

#include <memory>

namespace quillory {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An absent part and a failed read both come back as empty text. libcurl allocates the text, so it
// is copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Result<UrlHandle> parse_handle(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  // libcurl needs a terminating zero, which a string_view need not have.
  std::string text(url);
  // Keep unknown schemes (quillory://) and do not guess a scheme for bare host names.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return handle;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  auto handle = parse_handle(url);
  if (!handle) return fail(handle.error());
  CURLU* u = handle->get();
  return UrlParts{part(u, CURLUPART_SCHEME), part(u, CURLUPART_HOST), part(u, CURLUPART_PORT),
                  part(u, CURLUPART_PATH), part(u, CURLUPART_QUERY)};
}

Result<std::string> normalize_url(std::string_view url) {
  auto handle = parse_handle(url);
  if (!handle) return fail(handle.error());
  return part(handle->get(), CURLUPART_URL);
}

std::string url_origin(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty()) return {};
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

}  // namespace quillory
