/*
 * Checks the parsers that turn the text of system tools and of Linux process tables into numbers.
 * The inputs are literal samples of a pid text, pgrep and lsof output, TCP socket tables, a
 * process stat line and descriptor links, so no process or socket is needed. Parsers of a single
 * value answer nullopt for text they can't use, while parsers of lists skip the unusable part and
 * keep the rest.
 */
#include <gtest/gtest.h>

#include "base/process_text.h"

namespace quillory::service {
namespace {

// Surrounding whitespace and one plus sign are accepted, but everything between must be digits.
// 4294967295 is the largest 32-bit value; one more is refused rather than wrapped. Zero parses as
// a number like any other.
TEST(PidTextTest, TrimmedDecimalWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"12345", 12345},
      {"12345\n", 12345},
      {" \t+77\r\n", 77},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"12 34", std::nullopt},
      {"12\xFF", std::nullopt},
      {"0", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << c.text;
}

// A line that is no pid, such as "noise", an empty line or "-9", is skipped without losing the
// lines after it.
TEST(PgrepOutputTest, OnePidPerLine) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> pids;
  } cases[] = {
      {"", {}},
      {"101\n202\n", {101, 202}},
      {"101\r\n202\r\n", {101, 202}},
      {"  7 \nnoise\n\n+8\n-9\n", {7, 8}},
      {"303", {303}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pgrep_output(c.text), c.pids) << c.text;
}

// The IPv4 and IPv6 listeners on 51234 give one entry, and ports keep the order in which they are
// first seen, so 51234 stays ahead of 3000.
TEST(LsofPortsTest, NumbersAfterTheLastColon) {
  const char* listing =
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "node    4242 ann   21u  IPv4 0x1234      0t0  TCP 127.0.0.1:51234 (LISTEN)\n"
      "node    4242 ann   22u  IPv6 0x5678      0t0  TCP [::1]:51234 (LISTEN)\n"
      "node    4242 ann   23u  IPv4 0x9abc      0t0  TCP *:3000 (LISTEN)\n";
  EXPECT_EQ(parse_lsof_ports(listing), (std::vector<std::uint16_t>{51234, 3000}));

  // Each word is judged by the text after its last colon: "f:3:4" gives 4, "b:+2" gives 2, and
  // "c:70000" is dropped because it doesn't fit in 16 bits.
  struct Case {
    const char* text;
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {"", {}},
      {"a:1 b:+2 c:70000 d: e:x f:3:4", {1, 2, 4}},
      {"host:http 10:20:30", {30}},
      {"*:80\t*:80\n*:81", {80, 81}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lsof_ports(c.text), c.ports) << c.text;
}

TEST(ListeningInodesTest, ListeningSocketsOfThePortFromBothTables) {
  // Addresses are hexadecimal with the bytes of each 32-bit word reversed, as a little-endian
  // machine prints them, so 0100007F is 127.0.0.1. State 0A is a listening socket, and the inode
  // is the tenth field of a row. Port 0050 in the last row is 80.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:C738 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 4711 1 "
      "0\n"
      "   1: 0100007F:C738 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 4712 1 "
      "0\n"
      "   2: 00000000:C738 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 4713 1 "
      "0\n"
      "   3: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 4714 1 "
      "0\n";
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 00000000000000000000000001000000:C738 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 5001 1 0\n"
      "   1: 00000000000000000000000000000000:C738 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 5002 1 0\n"
      "   2: 0000000000000000FFFF00000100007F:C739 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 5003 1 0\n"
      "   3: 00000000000000000000000001000000:C73A 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 5004 1 0\n";
  // Listeners that a connection to 127.0.0.1 does not reach.
  const char* elsewhere =
      "   0: 0200007F:C738 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 6001 1 "
      "0\n"
      "   1: 0101A8C0:C738 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 6002 1 "
      "0\n";
  struct Case {
    const char* what;
    std::string table;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  } cases[] = {
      // 0xC738 = 51000: the established connection (state 01) is not a listener.
      {"IPv4, loopback and any address", tcp, 51000, {4711, 4713}},
      {"another port", tcp, 80, {4714}},
      {"no listener", tcp, 51001, {}},
      {"IPv6 any address, not [::1]", tcp6, 51000, {5002}},
      {"IPv4-mapped loopback", tcp6, 51001, {5003}},
      {"only [::1] on the port", tcp6, 51002, {}},
      {"127.0.0.2 and a LAN address", elsewhere, 51000, {}},
      {"header and short or broken lines",
       "sl local\n 0: 0100007F:C738 x 0A\n 1: nocolon y 0A a b c d e 9\n",
       51000,
       {}},
      {"inode 0 (a socket being torn down)",
       "0: 0100007F:C738 00000000:0000 0A 0:0 0:0 0 0 0 0 1 0\n",
       51000,
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_listening_inodes(c.table, c.port), c.inodes) << c.what;
}

// Fields are counted from the last closing parenthesis: in "77 (a) b) (c) R 76 70 70 0" the state
// R and the parent 76 follow it, then the group 70. Counting from the first parenthesis would take
// part of the name for fields. With only two fields left there is no group to return.
TEST(ProcStatTest, ProcessGroupAfterTheParenthesisedName) {
  struct Case {
    const char* stat;
    std::optional<std::int64_t> pgrp;
  } cases[] = {
      {"4242 (node) S 1 4242 4242 0 -1 4194560", 4242},
      {"77 (a) b) (c) R 76 70 70 0", 70},  // a name may hold spaces and parentheses
      {"77 (x y) S 1", std::nullopt},
      {"no parenthesis", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stat_pgrp(c.stat), c.pgrp) << c.stat;
}

// Both the "socket:[" prefix and an all-digit number in the brackets are required, since pipes and
// anonymous inodes use a similar bracketed form.
TEST(SocketLinkTest, OnlySocketLinksGiveAnInode) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {"socket:[12345]", 12345},      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt}, {"pipe:[12345]", std::nullopt},
      {"/dev/null", std::nullopt},    {"anon_inode:[eventfd]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_link(c.link), c.inode) << c.link;
}

}  // namespace
}  // namespace quillory::service
