#include <array>
#include <utility>

#include "host/proxy.h"

namespace quillory::host {

std::optional<std::string> curl_proxy_url(std::string_view proxy) {
  if (proxy == "direct://") return std::string();
  // The desktop's "socks" lets the proxy pick the version; its SOCKS5 hands the proxy the name.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSchemes = {{
      {"http://", "http://"},
      {"https://", "https://"},
      {"socks://", "socks5h://"},
      {"socks5://", "socks5h://"},
      {"socks4a://", "socks4a://"},
      {"socks4://", "socks4://"},
  }};
  for (const auto& [from, to] : kSchemes) {
    if (proxy.size() > from.size() && proxy.starts_with(from))
      return std::string(to) + std::string(proxy.substr(from.size()));
  }
  return std::nullopt;
}

}  // namespace quillory::host
