/*
 * Checks which address of a machine is offered to its local network. A table of made-up interface
 * lists goes through pick_lan_origin with port 5173, and each row expects one http origin or
 * nothing. Two plain tests then try the port limits and ask lan_origin about the real machine,
 * where only the form of the answer can be checked.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/lan_address.h"

namespace quillory::service {
namespace {

// inet_pton stores the address in network order, so copying the bytes of s_addr gives the octets
// as written, first octet first, whatever the byte order of the host.
InterfaceAddress v4(const char* name, const char* address) {
  in_addr in{};
  EXPECT_EQ(inet_pton(AF_INET, address, &in), 1) << address;
  std::array<std::uint8_t, 4> octets;
  std::memcpy(octets.data(), &in.s_addr, 4);
  return {name, octets};
}
InterfaceAddress v6(const char* name) {
  return {name, std::nullopt};
}

struct LanCase {
  const char* what;
  std::vector<InterfaceAddress> addresses;
  std::optional<std::string> origin;
};

class LanOriginTest : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanOriginTest, FiltersAndRanks) {
  const auto& c = GetParam();
  EXPECT_EQ(pick_lan_origin(c.addresses, 5173), c.origin) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanOriginTest,
    ::testing::Values(
        LanCase{"tunnel dropped",
                {v4("utun3", "10.8.0.2"), v4("en0", "192.168.1.23")},
                "http://192.168.1.23:5173"},
        LanCase{"byte order within a rank",
                {v4("en0", "192.168.1.9"), v4("en1", "192.168.1.10")},
                "http://192.168.1.10:5173"},
        LanCase{"other interface still chosen", {v4("en5", "10.0.0.4")}, "http://10.0.0.4:5173"},
        LanCase{"en0 beats a smaller text of rank 1",
                {v4("eth0", "10.0.0.4"), v4("en0", "192.168.1.23")},
                "http://192.168.1.23:5173"},
        LanCase{"only link-local", {v4("en0", "169.254.3.4")}, std::nullopt},
        LanCase{"only loopback", {v4("lo0", "127.0.0.1"), v4("eth0", "127.0.1.1")}, std::nullopt},
        LanCase{"lo prefix on any address", {v4("lo1", "192.168.5.5")}, std::nullopt},
        LanCase{"198.18 dropped, 198.19 kept",
                {v4("en0", "198.18.0.1"), v4("en0", "198.19.0.1")},
                "http://198.19.0.1:5173"},
        LanCase{
            "IPv6 never used", {v6("en0"), v4("wlan0", "192.168.0.7")}, "http://192.168.0.7:5173"},
        LanCase{"prefix test is case-sensitive", {v4("UTUN0", "10.1.1.1")}, "http://10.1.1.1:5173"},
        LanCase{"en10 is rank 1",
                {v4("en10", "10.0.0.1"), v4("en1", "172.16.0.9")},
                "http://172.16.0.9:5173"},
        LanCase{"nothing at all", {}, std::nullopt}));

TEST(LanOriginPortTest, PortInDecimalWithoutSlash) {
  EXPECT_EQ(pick_lan_origin({v4("en0", "10.0.0.1")}, 65535), "http://10.0.0.1:65535");
  EXPECT_EQ(pick_lan_origin({v4("en0", "10.0.0.1")}, 0), "http://10.0.0.1:0");
}

// Passes without checking anything when the machine has no usable address.
TEST(LanOriginPortTest, MachineAddressIsWellFormedWhenPresent) {
  // This machine may or may not have a LAN address; when it has one it is never loopback.
  if (auto origin = lan_origin(8080)) {
    EXPECT_TRUE(origin->starts_with("http://"));
    EXPECT_TRUE(origin->ends_with(":8080"));
    EXPECT_FALSE(origin->starts_with("http://127."));
  }
}

}  // namespace
}  // namespace quillory::service
