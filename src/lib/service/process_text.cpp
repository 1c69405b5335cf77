/*
 * Turns the pid file's text and the output of pgrep and lsof into numbers, cutting views from a
 * local text copy that must outlive them; what does not parse is left out, not reported as an
 * error.
 */
#include "lib/service/process_text.h"

#include <algorithm>
#include <string>

#include "lib/service/text.h"

namespace quillory::service {

std::optional<std::uint32_t> parse_pid_text(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  return parse_decimal<std::uint32_t>(trim(text));
}

std::vector<std::uint32_t> parse_pgrep_output(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::uint32_t> pids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos case, `end + 1` would wrap to 0 and a last line with no newline would
    // repeat forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (auto pid = parse_decimal<std::uint32_t>(trim(line))) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint16_t> parse_lsof_ports(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::uint16_t> ports;
  for (std::string_view token : split_whitespace(text)) {
    // The last colon, since IPv6 addresses hold more: "[::1]:3000" gives 3000.
    const auto colon = token.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = parse_decimal<std::uint16_t>(token.substr(colon + 1));
    // A port listening on both IPv4 and IPv6 is kept once, in first-seen order.
    if (port && std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

}  // namespace quillory::service
