/*
 * Feeds raw HTTP reply text to three readers and compares the results, with no network involved.
 * split_reply separates the status from the body. The GET reader yields a value just for a 200
 * reply whose body is JSON, whereas the POST reader also reports failures, through an ok flag and
 * a substitute error object. The texts use CRLF line ends, which decide where the head stops.
 */
#include <gtest/gtest.h>

#include "lib/service/http_reply.h"

namespace quillory::service {
namespace {

using nlohmann::json;

TEST(SplitReplyTest, StatusFromStatusLineBodyAfterFirstBlankLine) {
  // Status and body are found independently: a bad status line still gives a body, and a reply
  // without a blank line still gives its status. 70000 does not fit the 16-bit status and counts
  // as none. The body begins after the first blank line, and later blank lines stay part of it.
  struct Case {
    std::string raw;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404, ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":\r\n\r\n1}", 200, "{\"a\":\r\n\r\n1}"},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"x\":\" 200 \"}", 500, "{\"x\":\" 200 \"}"},
      {"HTTP/1.1\r\n200 OK\r\n\r\n", std::nullopt, ""},  // the code must be on the first line
      {"HTTP/1.1 abc\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 204 No Content\r\n", 204, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = split_reply(c.raw);
    EXPECT_EQ(parts.status, c.status) << c.raw;
    // Whether a body exists is settled first, because an empty body and no body are different
    // results.
    ASSERT_EQ(parts.body.has_value(), c.body.has_value()) << c.raw;
    if (c.body) {
      EXPECT_EQ(*parts.body, *c.body) << c.raw;
    }
  }
}

TEST(GetReplyTest, OnlyTheJsonOfA200Reply) {
  // Transfer encoding is not undone: the chunked row's body begins with its size line, so it is
  // not one JSON text and gives nothing. Whitespace around the JSON is accepted, other trailing
  // text is not. In the expected values json{1} is the array [1], while json(42) is a plain
  // number.
  struct Case {
    const char* what;
    std::string raw;
    std::optional<json> value;
  } cases[] = {
      {"health", "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n{\"ok\":true,\"desktop\":true}",
       json{{"ok", true}, {"desktop", true}}},
      {"404 with JSON", "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"no\"}", std::nullopt},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       std::nullopt},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"blank line inside the body", "HTTP/1.1 200 OK\r\n\r\n{\"jobs\":\r\n\r\n[]}",
       json{{"jobs", json::array()}}},
      {"200 only in the body of a 500", "HTTP/1.1 500 Error\r\n\r\n{\"note\":\" 200 \"}",
       std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\n{}", std::nullopt},
      {"trailing garbage", "HTTP/1.1 200 OK\r\n\r\n{} x", std::nullopt},
      {"whitespace around", "HTTP/1.1 200 OK\r\n\r\n \n[1]\n ", json{1}},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xFF\"", std::nullopt},
      {"scalar", "HTTP/1.1 200 OK\r\n\r\n42", json(42)},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of_get_reply(c.raw), c.value) << c.what;
}

TEST(PostReplyTest, OkFlagAndValueOrSubstitute) {
  // Pure ASCII and longer than 200 characters, so substr(0, 200) below is exactly the expected
  // excerpt. It starts at the status line, not at the body.
  const std::string html = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html>" +
                           std::string(300, 'x') + "</html>";
  // ok follows the status alone and value follows the body. A 200 with an empty body is therefore
  // ok and still carries the error substitute, while a 300 with a JSON body is not ok but keeps
  // its parsed object.
  struct Case {
    const char* what;
    std::string raw;
    bool ok;
    json value;
  } cases[] = {
      {"2xx with message", "HTTP/1.1 201 Created\r\n\r\n{\"message\":\"好\"}", true,
       json{{"message", "好"}}},
      {"500 with error", "HTTP/1.1 500 Internal\r\n\r\n{\"error\":\"bad key\"}", false,
       json{{"error", "bad key"}}},
      {"502 HTML", html, false, json{{"error", html.substr(0, 200)}}},
      {"200 empty", "HTTP/1.1 200 OK\r\n\r\n", true, json{{"error", "HTTP/1.1 200 OK\r\n\r\n"}}},
      {"no head end", "garbage", false, json{{"error", "garbage"}}},
      {"299 and 300", "HTTP/1.1 300 M\r\n\r\n{}", false, json::object()},
  };
  for (const auto& c : cases) {
    auto reply = value_of_post_reply(c.raw);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->ok, c.ok) << c.what;
    EXPECT_EQ(reply->value, c.value) << c.what;
  }
}

// The excerpt is cut between characters. A cut at 200 bytes would leave 182 bytes after the head,
// which is 60 three-byte characters and a broken piece of the next.
TEST(PostReplyTest, ExcerptIsTwoHundredCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "错";
  const std::string raw = "HTTP/1.1 500 E\r\n\r\n" + body;  // 18 ASCII + 250 three-byte chars
  auto reply = value_of_post_reply(raw);
  ASSERT_TRUE(reply);
  const std::string excerpt = reply->value.at("error");
  std::string expected = "HTTP/1.1 500 E\r\n\r\n";
  // The head uses 18 of the 200 characters, so 182 of the 250 remain: 18 + 182 x 3 = 564 bytes.
  for (int i = 0; i < 200 - 18; ++i) expected += "错";
  EXPECT_EQ(excerpt, expected);
  // 0xC3 opens a two-byte UTF-8 sequence that never completes. Such a reply gives no result at
  // all, not even the substitute.
  EXPECT_FALSE(value_of_post_reply("HTTP/1.1 200 OK\r\n\r\n\xC3"));
}

}  // namespace
}  // namespace quillory::service
