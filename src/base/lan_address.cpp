/*
 * Chooses the one origin to show to other machines on the network. lan_origin lists the system's
 * interfaces and hands them to pick_lan_origin, which touches no system state and gives the same
 * answer whatever the order of the list.
 */
#include "base/lan_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "base/text.h"

namespace quillory {

std::optional<std::string> pick_lan_origin(const std::vector<InterfaceAddress>& addresses,
                                           std::uint16_t port) {
  std::optional<std::tuple<int, std::string>> best;
  for (const auto& a : addresses) {
    std::string_view name = a.name;
    if (name.starts_with("utun") || name.starts_with("lo") || !a.ipv4) continue;
    const auto& o = *a.ipv4;
    if (o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 198 && o[1] == 18)) continue;
    const int rank = (name == "en0" || name == "en1") ? 0 : 1;
    std::string origin = "http://" + std::to_string(o[0]) + "." + std::to_string(o[1]) + "." +
                         std::to_string(o[2]) + "." + std::to_string(o[3]) + ":" +
                         std::to_string(port);
    std::tuple<int, std::string> candidate{rank, std::move(origin)};
    if (!best || candidate < *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return std::get<1>(*best);
}

std::optional<std::string> lan_origin(std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on each way out, including the early return inside the loop.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name || !it->ifa_addr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // link-layer entries carry no address
    // A name that is not text spoils the whole list, as a failed enumeration does.
    if (!is_valid_utf8(it->ifa_name)) return std::nullopt;
    // IPv6 entries are kept with no ipv4 value, and pick_lan_origin skips them.
    InterfaceAddress entry{it->ifa_name, std::nullopt};
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> octets;
      std::memcpy(octets.data(), &in->sin_addr.s_addr, 4);  // network order: first octet first
      entry.ipv4 = octets;
    }
    addresses.push_back(std::move(entry));
  }
  return pick_lan_origin(addresses, port);
}

}  // namespace quillory
