// Not wired on macOS yet: CFNetworkCopySystemProxySettings with CFNetworkCopyProxiesForURL (and
// CFNetworkExecuteProxyAutoConfigurationURL for a PAC address) give the same answer there. Until
// then libcurl keeps its own defaults (the proxy environment variables).
#include "host/proxy.h"

namespace quillory::host {

std::optional<std::string> desktop_proxy_for(std::string_view, std::stop_token) {
  return std::nullopt;
}

}  // namespace quillory::host
