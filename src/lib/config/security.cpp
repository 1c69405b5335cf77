/*
 * Decides what a page may do from its window label and its origin. command_allowed and
 * events_allowed share two rules: embedded pages in either window, and loopback http pages in the
 * main window. navigation_verdict chooses between loading an address, handing it to the browser
 * and refusing it. The policy text for embedded pages is built here too, and what matches no rule
 * is refused.
 */
#include "lib/config/security.h"

#include <array>
#include <charconv>

#include "base/url.h"
#include "lib/config/embedded.h"

namespace quillory::config {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self' http://127.0.0.1:* http://localhost:*; "
    "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:*; "
    "style-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:*; "
    "script-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:*; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:*";

// The size must equal the number of names: a surplus slot would hold an empty text, which an empty
// command would match.
constexpr std::array<std::string_view, 8> kAppCommands = {
    "check_update",  "get_desktop_state", "install_update",       "open_data_dir",
    "open_settings", "restart_app",       "set_desktop_settings", "test_provider"};
// Commands of the settings page alone.
constexpr std::array<std::string_view, 1> kSettingsCommands = {"renew_lan_access_code"};
constexpr std::array<std::string_view, 4> kWorkbenchCommands = {"check_update", "install_update",
                                                                "open_settings", "restart_app"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto item : list)
    if (item == value) return true;
  return false;
}

// "http://127.0.0.1[:port]" or "http://localhost[:port]", nothing else.
bool is_loopback_http_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  // Without a colon, find gives npos and substr takes the whole rest, so host and rest then have
  // the same length.
  std::string_view host = rest.substr(0, rest.find(':'));
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (host.size() == rest.size()) return true;
  std::string_view port = rest.substr(host.size() + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

std::string_view base_content_security_policy() {
  return kPolicy;
}

std::string content_security_policy() {
  std::string policy(kPolicy);
  // This repeats the script-src part of kPolicy word for word, and the two must change together,
  // since the position found here decides where the hash goes. It lands just before the semicolon
  // that ends the directive.
  const std::string marker =
      "script-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:*";
  auto at = policy.find(marker);
  std::string hash = std::string(" 'sha256-") + embedded::kSettingsScriptSha256 + "'";
  policy.insert(at + marker.size(), hash);
  return policy;
}

bool command_allowed(std::string_view label, std::string_view origin, std::string_view command,
                     std::string_view embedded_origin) {
  // This rule returns at once, so an embedded page never falls through to the workbench list. With
  // "renew_lan_access_code", the settings window gets true and the main window false.
  if ((label == "main" || label == "settings") && origin == embedded_origin)
    return contains(kAppCommands, command) ||
           (label == "settings" && contains(kSettingsCommands, command));
  if (label == "main" && is_loopback_http_origin(origin))
    return contains(kWorkbenchCommands, command);
  return false;
}

bool events_allowed(std::string_view label, std::string_view origin,
                    std::string_view embedded_origin) {
  // These are the conditions of command_allowed without the command, so a change to one belongs in
  // the other.
  if ((label == "main" || label == "settings") && origin == embedded_origin) return true;
  return label == "main" && is_loopback_http_origin(origin);
}

platform::NavigationVerdict navigation_verdict(std::string_view label, std::string_view url,
                                               std::string_view embedded_origin,
                                               std::uint16_t service_port, bool new_window) {
  using V = platform::NavigationVerdict;
  auto parts = parse_url(url);
  const bool web = parts && (parts->scheme == "http" || parts->scheme == "https");
  // Decided before the load rules, so even an address that could load in place never loads when a
  // new window is asked for.
  if (new_window) return web ? V::browser : V::refuse;
  const std::string origin = url_origin(url);
  // The empty check keeps an address without an origin from matching an empty embedded_origin.
  if ((label == "main" || label == "settings") && !origin.empty() && origin == embedded_origin)
    return V::load;
  if (label == "main" && service_port != 0 && parts && parts->scheme == "http" &&
      (parts->host == "127.0.0.1" || parts->host == "localhost") &&
      parts->port == std::to_string(service_port))
    return V::load;
  return web ? V::browser : V::refuse;
}

std::string command_refused_text(std::string_view command) {
  return std::string(command) + " not allowed on this page";
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace quillory::config
