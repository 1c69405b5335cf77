/*
 * Checks the text helpers: UTF-8 validation and repair, cutting by code points, trimming and
 * splitting at Unicode spaces, lower-casing and bounded decimal parsing. The samples mix ASCII
 * with multi-byte characters, because treating single bytes as characters would pass on ASCII
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace quillory::service {
namespace {

TEST(Utf8Test, ValidityFollowsTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"生成中", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE7\x94", false},          // cut short
      {"\x80", false},              // stray continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// Literals are split after a hex escape because such an escape takes in every hex digit that
// follows: "\xFF" directly before "b" would be read as one longer number.
TEST(Utf8Test, LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE7\x94"
       "x",
       "\uFFFD"
       "x"},                                   // a cut sequence is one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate bytes each stand alone
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
}

// 生 and 成 take three bytes each, so a limit of 2 returns six bytes here. A limit beyond the end
// returns the whole text.
TEST(Utf8Test, PrefixCountsCodePointsNotBytes) {
  EXPECT_EQ(utf8_prefix("生成中abc", 2), "生成");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("a\xF0\x9F\x98\x80"
                        "b",
                        2),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(WhitespaceTest, TrimAndSplitUseUnicodeSpaces) {
  EXPECT_EQ(trim_space(" \t12345\r\n"), "12345");
  EXPECT_EQ(trim_space("\u3000x\u00A0"), "x");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("生"), "生");  // continuation bytes are not spaces
  auto tokens = split_whitespace("  HTTP/1.1\u2003200\r\nOK  ");
  // Stops the test on a wrong count, since the lines below index the tokens.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "HTTP/1.1");
  EXPECT_EQ(tokens[1], "200");
  EXPECT_EQ(tokens[2], "OK");
  EXPECT_TRUE(split_whitespace(" \n ").empty());
}

// Lower-casing can change the length in bytes: the Kelvin sign takes three bytes in UTF-8 and its
// lower case "k" takes one.
TEST(LowerCaseTest, AsciiAndUnicodeAlike) {
  struct Case {
    const char* text;
    const char* lower;
  } cases[] = {
      {"OpenAI_Key-2", "openai_key-2"},
      {"already lower", "already lower"},
      {"@[`{", "@[`{"},  // neighbours of A-Z are left alone
      {"", ""},
      {"\u212A", "k"},  // KELVIN SIGN
      {"ÄÖÜ Straße", "äöü straße"},
      {"Key\u212A", "keyk"},  // ASCII before a non-ASCII code point is lowered too
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
}

// The range comes from the type asked for, so 65536 is refused for 16 bits. Unlike the pid parser,
// this one accepts no surrounding whitespace.
TEST(DecimalTest, UnsignedWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
  } cases[] = {
      {"0", 0},
      {"+80", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace quillory::service
