// GIO's proxy resolver: the GNOME and KDE settings and the proxy environment variables (with
// no_proxy), through whichever of its modules fits the session.
#include <gio/gio.h>

#include <memory>

#include "host/proxy.h"

namespace quillory::host {
namespace {

struct Unref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
struct FreeList {
  void operator()(gchar** list) const { g_strfreev(list); }
};

}  // namespace

std::optional<std::string> desktop_proxy_for(std::string_view url, std::stop_token stop) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // the process's own, not ours
  // Without glib-networking's modules GIO answers "direct" for everything: that is no answer,
  // and libcurl's own reading of the proxy variables stays.
  if (!resolver || g_str_equal(G_OBJECT_TYPE_NAME(resolver), "GDummyProxyResolver"))
    return std::nullopt;
  std::unique_ptr<GCancellable, Unref> cancel(g_cancellable_new());
  std::unique_ptr<gchar*, FreeList> proxies;
  {
    std::stop_callback on_stop(stop, [c = cancel.get()] { g_cancellable_cancel(c); });
    GError* error = nullptr;
    proxies.reset(
        g_proxy_resolver_lookup(resolver, std::string(url).c_str(), cancel.get(), &error));
    if (error) g_error_free(error);
  }
  if (!proxies) return std::nullopt;
  // The list is in the order to try; libcurl takes one, so the first it can use.
  for (gchar** p = proxies.get(); *p; ++p)
    if (auto usable = curl_proxy_url(*p)) return usable;
  return std::nullopt;
}

}  // namespace quillory::host
