// Reading what the pid file and the process tools say; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillory {

// A process id from text: trimmed, an optional "+", decimal digits within 32 bits.
std::optional<std::uint32_t> parse_pid_text(std::string_view bytes);
// One process id per line of `pgrep` output; lines that are not one are passed over.
std::vector<std::uint32_t> parse_pgrep_output(std::string_view bytes);
// TCP ports from `lsof` output: every whitespace-separated token with a ":" gives the number
// after its last ":" (127.0.0.1:51234, *:3000, [::1]:8080); unique, in the order found.
std::vector<std::uint16_t> parse_lsof_ports(std::string_view bytes);

// The inodes of the sockets listening on `port` in a /proc/net/tcp or tcp6 table (local
// address in hex with the port after ":", state 0A, the inode in the tenth column) that a
// connection to 127.0.0.1 reaches: bound to 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1. A
// listener on another address ([::1], 127.0.0.2) is another program's business.
std::vector<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port);
// The process group of a /proc/<pid>/stat line (the fifth field; the command name before it
// is in parentheses and may hold anything).
std::optional<std::int64_t> parse_stat_pgrp(std::string_view stat);
// The inode of a descriptor link "socket:[12345]"; nothing for other links.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);

}  // namespace quillory
