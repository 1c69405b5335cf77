/*
 * Checks, trims and lower-cases UTF-8 through ICU, keeping no state between calls. The check and
 * the trim step one code point at a time with ICU's U8 macros, which give a negative value for an
 * ill-formed sequence. Text too long for int32_t indexes fails the check and comes back unchanged
 * from the other two.
 */
#include "lib/settings/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillory::settings {

namespace {

// ICU's UTF-8 macros index with int32_t; longer texts are treated as ill-formed.
bool fits_icu(std::string_view text) {
  return text.size() <= INT32_MAX;
}

}  // namespace

bool is_utf8(std::string_view text) {
  if (!fits_icu(text)) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  if (!fits_icu(text)) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    // U8_NEXT moves its index past whatever it read, so it works on a copy; begin follows only
    // once that code point proves to be white space.
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lower_case(std::string_view text) {
  if (!fits_icu(text)) return std::string(text);
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace quillory::settings
