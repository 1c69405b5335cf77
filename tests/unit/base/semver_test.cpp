/*
 * Checks version parsing, the looser reading of release names, and the ordering between versions.
 * Strict parsing decides what counts as a version at all, and the ordering test builds its
 * operands with it.
 */
#include <gtest/gtest.h>

#include "base/semver.h"

namespace quillory::updates {
namespace {

// Numbers may not have leading zeros, in the core or in a numeric pre-release part, and the
// identifiers after '-' or '+' may not be empty.
TEST(SemVerTest, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.1.0", true},    {"1.2.3-beta.1+build.5", true},
      {"10.20.30", true}, {"1.2", false},
      {"1.2.3.4", false}, {"01.2.3", false},
      {"1.2.3-", false},  {"1.2.3-01", false},
      {"v1.2.3", false},  {"1.2.3 ", false},
      {"", false},        {"1.-2.3", false},
      {"1.2.3+", false},  {"1.2.3+a..b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(SemVerTest, ReleaseVersionsDropLeadingVs) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  } cases[] = {
      {"v0.2.0", "0.2.0"}, {"vv1.0.0-rc.1", "1.0.0-rc.1"}, {"0.2.0+b.7", "0.2.0+b.7"},
      {"V0.2.0", nullptr}, {" v0.2.0", nullptr},           {"v", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse_release_version(c.text);
    ASSERT_EQ(v.has_value(), c.canonical != nullptr) << c.text;
    if (v) {
      EXPECT_EQ(to_string(*v), c.canonical);
    }
  }
}

// Only neighbours are compared, so the list must stay in ascending order. Numeric identifiers
// compare as numbers (beta.2 before beta.11) and sort before words. Build metadata breaks ties
// here, which keeps 1.0.0+a and 1.0.0+b unequal.
TEST(SemVerTest, OrdersByPrecedenceThenBuildMetadata) {
  const char* ascending[] = {
      "0.1.0",         "0.1.0+1",          "0.1.0+2",      "0.1.0+b",       "0.1.1-alpha",
      "0.1.1-alpha.1", "0.1.1-alpha.beta", "0.1.1-beta.2", "0.1.1-beta.11", "0.1.1-rc.1",
      "0.1.1",         "0.1.1+10",         "0.2.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_NE(*a, *b);
  }
  EXPECT_NE(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
  EXPECT_EQ(*parse_semver("1.0.0+a.1"), *parse_semver("1.0.0+a.1"));
}

}  // namespace
}  // namespace quillory::updates
