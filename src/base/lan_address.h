// The address at which other machines on the local network reach the workbench service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // nothing for IPv6 and other families
};

// "http://A.B.C.D:PORT" of the best candidate: no loopback, tunnel, link-local or 198.18/16
// benchmark address; en0/en1 first; then the smallest origin text byte by byte.
std::optional<std::string> pick_lan_origin(const std::vector<InterfaceAddress>& addresses,
                                           std::uint16_t port);

// The same over this machine's interfaces; nothing when there is none or they cannot be listed.
std::optional<std::string> lan_origin(std::uint16_t port);

}  // namespace quillory
