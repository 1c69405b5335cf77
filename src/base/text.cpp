#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace quillory {
namespace {

struct Lead {
  std::size_t length;    // 0: not a lead byte
  unsigned char lo, hi;  // allowed range of the second byte (no overlongs, surrogates, > U+10FFFF)
};

Lead lead(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from the start of `s` fit the sequence its lead byte announces.
std::size_t fitting_prefix(std::string_view s, const Lead& l) {
  std::size_t i = 1;
  for (; i < l.length && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? l.lo : 0x80) || c > (i == 1 ? l.hi : 0xBF)) break;
  }
  return i;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view s) {
  const Lead l = lead(static_cast<unsigned char>(s[0]));
  if (l.length == 0) return 0;
  return fitting_prefix(s, l) == l.length ? l.length : 0;
}

// Bytes replaced by one U+FFFD at an invalid sequence: the lead byte plus the continuation
// bytes that could still have belonged to it (the "maximal subpart" rule).
std::size_t invalid_prefix_length(std::string_view s) {
  const Lead l = lead(static_cast<unsigned char>(s[0]));
  return l.length == 0 ? 1 : fitting_prefix(s, l);
}

// Decodes the valid sequence at the start of s (length n).
char32_t decode(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the code point at the start of s (1 for a byte that starts no valid sequence).
std::size_t step(std::string_view s) {
  std::size_t n = valid_sequence_length(s);
  return n == 0 ? 1 : n;
}

bool space_at(std::string_view s, std::size_t n) {
  return valid_sequence_length(s) == n && is_white_space(decode(s, n));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = valid_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = valid_sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_prefix_length(bytes));
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += step(text.substr(pos));
  return text.substr(0, std::min(pos, text.size()));
}

std::string_view trim_space(std::string_view text) {
  // Leading: walk forward over whitespace code points.
  while (!text.empty()) {
    std::size_t n = step(text);
    if (!space_at(text, n)) break;
    text.remove_prefix(n);
  }
  // Trailing: find the start of the last code point by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::string_view last = text.substr(start);
    if (!space_at(last, last.size())) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, begin = std::string_view::npos;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    std::size_t n = step(rest);
    if (space_at(rest, n)) {
      if (begin != std::string_view::npos) tokens.push_back(text.substr(begin, pos - begin));
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos) {
      begin = pos;
    }
    pos += n;
  }
  if (begin != std::string_view::npos) tokens.push_back(text.substr(begin));
  return tokens;
}

std::string lower_case(std::string_view text) {
  // Ids and keys are ASCII: lower them here so ICU's case tables are never paged in for them.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU's strings index with int32_t; longer texts are left as they are.
  if (text.size() > INT32_MAX) return std::string(text);
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace quillory
