// Address parsing: the parts the window rules and the service settings compare.
#include <gtest/gtest.h>

#include "base/url.h"

namespace quillory {
namespace {

TEST(UrlTest, PartsAndWrittenForm) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* normalised;
  } cases[] = {
      {"quillory://localhost/settings.html?x=1#y", "quillory", "localhost", "", "/settings.html",
       "x=1", "quillory://localhost/settings.html?x=1#y"},
      {"http://127.0.0.1:5173/?desktop=1", "http", "127.0.0.1", "5173", "/", "desktop=1",
       "http://127.0.0.1:5173/?desktop=1"},
      {"HTTPS://example.com", "https", "example.com", "", "/", "", "https://example.com/"},
      {"https://fb.example.test:443/feedback?x=1", "https", "fb.example.test", "443", "/feedback",
       "x=1", "https://fb.example.test:443/feedback?x=1"},
      {"https://h.test:/x", "https", "h.test", "", "/x", "", "https://h.test/x"},
      {"https://a/b/../c/./d", "https", "a", "", "/c/d", "", "https://a/c/d"},
      {"http://127.0.0.1:5173/a/..", "http", "127.0.0.1", "5173", "/", "",
       "http://127.0.0.1:5173/"},
      {"https://a/..//b", "https", "a", "", "//b", "", "https://a//b"},
      {"https://user:pw@h.test/p", "https", "h.test", "", "/p", "", "https://user:pw@h.test/p"},
      {"https://[::1]:8080/x", "https", "[::1]", "8080", "/x", "", "https://[::1]:8080/x"},
      {"https://a/?a=b?c#d#e", "https", "a", "", "/", "a=b?c", "https://a/?a=b?c#d#e"},
      {"https://a/p?#", "https", "a", "", "/p", "", "https://a/p"},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd", "", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_url(c.url);
    // Ends the test before the parts are read, as a failed parse has none; the trace above names
    // the address.
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
    auto normalised = normalize_url(c.url);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(*normalised, c.normalised);
  }
}

// All three functions must agree on a refusal, with url_origin answering an empty string instead
// of an error. Ports must be plain digits up to 65535, so "+1", "0x1" and 99999 fail, and a space
// or control character is refused wherever it stands.
TEST(UrlTest, RefusesWhatIsNoAbsoluteAddress) {
  for (const char* url :
       {"", "not a url", "about:blank", "data:text/html,<p>hi", "javascript:alert(1)",
        "mailto:someone@example.com", "https://", "https://h:99999/", "https://h:+1/",
        "https://h:0x1/", "https://[::1/x", "https://h .test/", "https://h%20x/", "https://a@b@c/",
        "https://a/b c", "https://a/\x7f", "https://a/\n"}) {
    EXPECT_FALSE(parse_url(url)) << url;
    EXPECT_FALSE(normalize_url(url)) << url;
    EXPECT_EQ(url_origin(url), "") << url;
  }
}

// The user part is dropped, so addresses that differ only in user, path, query or fragment share
// one origin.
TEST(UrlTest, OriginIsSchemeHostAndPort) {
  EXPECT_EQ(url_origin("http://127.0.0.1:5173/jobs?x#y"), "http://127.0.0.1:5173");
  EXPECT_EQ(url_origin("quillory://localhost/index.html"), "quillory://localhost");
  EXPECT_EQ(url_origin("https://user@example.com/"), "https://example.com");
  EXPECT_EQ(url_origin("file:///etc/passwd"), "");  // no host, no origin
}

// The scheme is lowered in either mode. UrlHost::lower_case changes the host alone: the user "Me",
// the path "/P", the query and the fragment keep their case, since these may be case-sensitive.
TEST(UrlTest, HostKeptAsWrittenUnlessLowerCaseIsAsked) {
  EXPECT_EQ(parse_url("https://Ex.COM/P")->host, "Ex.COM");
  EXPECT_EQ(*normalize_url("HTTPS://Ex.COM/P?Q#F"), "https://Ex.COM/P?Q#F");
  EXPECT_EQ(*normalize_url("HTTPS://Ex.COM/P?Q#F", UrlHost::lower_case), "https://ex.com/P?Q#F");
  EXPECT_EQ(*normalize_url("https://Me@Ex.COM:8443/", UrlHost::lower_case),
            "https://Me@ex.com:8443/");
}

}  // namespace
}  // namespace quillory
