// quillory://localhost/<file>: the compiled-in pages, served from the app itself.
#include "base/url.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/scheme_rules.h"

namespace quillory::platform::gtk {
namespace {

// The default web context is process-wide, and so are its pages.
EmbeddedPages& scheme_pages() {
  static EmbeddedPages pages;
  return pages;
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto parts = parse_url(uri ? uri : "");
  SchemeResponse answer =
      embedded_response(parts ? parts->host : std::string(), path ? path : "", scheme_pages());

  // The pages are static data of the program: the stream reads them in place.
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr));
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_embedded_scheme(const EmbeddedPages& pages) {
  static bool registered = false;
  if (registered) return;
  scheme_pages() = pages;
  registered = true;
  const std::string scheme(kScheme);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The settings page's module script is fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string GtkApp::embedded_origin() const {
  return std::string(kEmbeddedOrigin);
}

}  // namespace quillory::platform::gtk
