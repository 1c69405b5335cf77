/*
 * Turns the text of process tools and /proc files into pids, ports and socket inodes. The
 * functions only parse: they run no command and open no file. List parsers skip entries that do
 * not fit, while single-value parsers return nothing. An inode found by parse_listening_inodes can
 * be matched with one from parse_socket_link to tell which process holds a port.
 */
#include "base/process_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "base/text.h"

namespace quillory {

std::optional<std::uint32_t> parse_pid_text(std::string_view bytes) {
  // Kept in a named variable because the trimmed view points into it.
  const std::string text = lossy_utf8(bytes);
  return parse_decimal<std::uint32_t>(trim_space(text));
}

std::vector<std::uint32_t> parse_pgrep_output(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::uint32_t> pids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a final newline the last line is still parsed, and emptying rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (auto pid = parse_decimal<std::uint32_t>(trim_space(line))) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint16_t> parse_lsof_ports(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::uint16_t> ports;
  for (std::string_view token : split_whitespace(text)) {
    // The last colon is used, since an IPv6 address has colons of its own: "[::1]:3000" gives
    // 3000. A port listed for several addresses is kept once, at its first place.
    const auto colon = token.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = parse_decimal<std::uint16_t>(token.substr(colon + 1));
    if (port && std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

namespace {

// Splits at runs of spaces and tabs, so columns padded to a width yield no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up: "12x" is refused, as is a value too large for T.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// The address bytes of a /proc/net/tcp(6) local address: 32-bit words in hex, each printed as
// the machine reads the network-order bytes, so copying the word back gives those bytes.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = parse_number<std::uint32_t>(hex.substr(at, 8), 16);
    if (!word) return std::nullopt;
    std::uint8_t raw[4];
    // On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(raw, &*word, sizeof raw);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

bool reached_from_loopback_v4(std::string_view hex) {
  const auto bytes = address_bytes(hex);
  if (!bytes) return false;
  const std::vector<std::uint8_t> loopback = {127, 0, 0, 1};
  const bool any = std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; });
  if (bytes->size() == 4) return any || *bytes == loopback;
  const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return any || *bytes == mapped;
}

}  // namespace

std::vector<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const auto cols = fields(table.substr(0, end));
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    // 0A is the listening state. The table's heading line drops out here too, as its fourth column
    // is a word.
    if (cols.size() < 10 || cols[3] != "0A") continue;
    const auto colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // Ports are in hex and inodes in decimal: "1F90" is port 8080.
    auto local = parse_number<std::uint16_t>(cols[1].substr(colon + 1), 16);
    auto inode = parse_number<std::uint64_t>(cols[9], 10);
    if (local && *local == port && inode && *inode != 0 &&
        reached_from_loopback_v4(cols[1].substr(0, colon)))
      inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<std::int64_t> parse_stat_pgrp(std::string_view stat) {
  // The command name stands in parentheses and may hold spaces or parentheses itself, so counting
  // starts after the last one: "42 (a) b) S 1 42" gives S, 1, 42 and the group 42.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto cols = fields(stat.substr(close + 1));  // state, ppid, pgrp, ...
  if (cols.size() < 3) return std::nullopt;
  return parse_number<std::int64_t>(cols[2], 10);
}

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[123]" the length is 12 - 8 - 1 = 3, leaving "123"; empty brackets give nothing.
  return parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1),
                                     10);
}

}  // namespace quillory
