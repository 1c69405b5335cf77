// The proxy the desktop's settings give for an address, so the updater's own requests go the
// way the web view's do.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillory::host {

// What the desktop says for `url`: an empty text for a direct connection, else one proxy as a URL
// libcurl takes ("http://host:port", "socks5h://host:port"). Nothing when it could not say (no
// answer, a failed or stopped lookup, only kinds of proxy libcurl cannot use): the caller keeps its
// HTTP client's own defaults. Blocking (a PAC script may be fetched); run off the main loop.
std::optional<std::string> desktop_proxy_for(std::string_view url, std::stop_token stop = {});

// One proxy URI as the desktop's resolver writes it ("direct://", "http://…", "socks://…") to the
// form above; nothing for a kind libcurl cannot use.
std::optional<std::string> curl_proxy_url(std::string_view desktop_proxy);

}  // namespace quillory::host
