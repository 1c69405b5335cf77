// Text rules shared by every subsystem: UTF-8 checks, Unicode white space, lower-casing,
// decimal numbers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid prefix, as browsers and Rust do).
std::string lossy_utf8(std::string_view bytes);
// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Trimming and splitting use Unicode White_Space, so text from tools, peers and people is
// treated alike whatever spaces it uses. Trimming stops at the first ill-formed sequence.
std::string_view trim_space(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);
// Full Unicode lower-casing (root locale), e.g. KELVIN SIGN -> "k".
std::string lower_case(std::string_view text);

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

}  // namespace quillory
