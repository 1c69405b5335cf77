/*
 * Tables of texts and expected numbers pin down three parsers that read what process tools print:
 * a lone pid, one pid per line, and the ports in an lsof listing. No process is run.
 */
#include <gtest/gtest.h>

#include "lib/service/process_text.h"

namespace quillory::service {
namespace {

// After trimming, the whole text must be one number: "12 34" gives nothing. 4294967295 is the
// largest 32-bit value, so one more is refused rather than wrapped, while 0 is accepted.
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

// A bad line costs only itself: "noise", the blank line and "-9" are skipped, and "+8" still
// counts as 8.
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

// Words split at white space, so "(LISTEN)" has no colon and yields nothing. "f:3:4" gives 4, and
// 70000 is beyond 16 bits. A port seen on IPv4 and IPv6 is listed once, in first-seen order.
TEST(LsofPortsTest, NumbersAfterTheLastColon) {
  const char* listing =
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "node    4242 ann   21u  IPv4 0x1234      0t0  TCP 127.0.0.1:51234 (LISTEN)\n"
      "node    4242 ann   22u  IPv6 0x5678      0t0  TCP [::1]:51234 (LISTEN)\n"
      "node    4242 ann   23u  IPv4 0x9abc      0t0  TCP *:3000 (LISTEN)\n";
  EXPECT_EQ(parse_lsof_ports(listing), (std::vector<std::uint16_t>{51234, 3000}));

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

}  // namespace
}  // namespace quillory::service
