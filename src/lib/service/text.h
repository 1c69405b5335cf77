// Text rules shared by the service toolkit: UTF-8 checks, Unicode whitespace, decimal numbers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::service {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid prefix, as browsers and Rust do).
std::string lossy_utf8(std::string_view bytes);
// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Trimming and splitting use Unicode White_Space, so text from tools and peers is treated
// alike whatever spaces it uses. The input is expected to be valid UTF-8.
std::string_view trim(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);

// An unsigned decimal number of type T: an optional leading "+", then digits only, in range.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace quillory::service
