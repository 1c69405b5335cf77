/*
 * Checks the environment the service is launched with, and the small helpers for its feedback
 * address and access code. build sends a configuration and inherited variables through
 * service_env_changes and apply_env_changes, then to_map makes the entries searchable by name. The
 * tests look both for variables that must be set and for inherited ones that must be gone. The
 * helper tests at the end call their functions directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lib/service/launch.h"

namespace quillory::service {
namespace {

using Env = std::map<std::string, std::string>;

// Splits at the first equals sign, so a value may contain more of them: A=b=c gives b=c under A.
// When a name appears twice, the later entry wins.
Env to_map(const std::vector<std::string>& entries) {
  Env env;
  for (const auto& e : entries) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return env;
}

settings::DesktopConfig config(
    bool lan, std::string provider,
    std::unordered_map<std::string, settings::ProviderSettings> providers = {}) {
  settings::DesktopConfig c;
  c.lan = lan;
  c.active_provider = std::move(provider);
  c.providers = std::move(providers);
  return c;
}

// Fills the inputs that the tests do not vary with fixed values; the tests below expect these same
// literals.
Env build(const settings::DesktopConfig& c, std::vector<std::optional<std::string>> keys = {},
          std::vector<std::string> inherited = {}) {
  ServiceEnvInput in;
  in.config = c;
  in.port = 5173;
  in.jobs_dir = "/data/jobs";
  in.path_text = "/opt/homebrew/bin:/usr/bin";
  in.access_code = "CODE23456789";
  in.keys = std::move(keys);
  in.feedback_url = "https://feedback.example.test/feedback";
  // A variable unrelated to the service, added to each inherited list to show that such entries
  // pass through unchanged.
  inherited.push_back("HOME=/home/someone");
  return to_map(apply_env_changes(inherited, service_env_changes(in)));
}

TEST(ServiceEnvTest, FixedVariables) {
  // Looking up a missing name in the map adds an empty string, so an absent variable fails the
  // comparison rather than the lookup.
  auto env = build(config(false, "apimart"));
  EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/bin");
  EXPECT_EQ(env["PORT"], "5173");
  EXPECT_EQ(env["ZOLVEK_DESKTOP"], "1");
  EXPECT_EQ(env["ZOLVEK_DATA_DIR"], "/data/jobs");
  EXPECT_EQ(env["HOME"], "/home/someone");
  EXPECT_EQ(env["QUILLORY_FEEDBACK_URL"], "https://feedback.example.test/feedback");
}

TEST(ServiceEnvTest, LanOnAndOff) {
  // The inherited access code and host are stale on purpose: the service's own values must replace
  // them.
  auto on = build(config(true, "apimart"), {}, {"ZOLVEK_ACCESS_CODE=old", "LAN_HOST=x"});
  EXPECT_EQ(on["LAN_HOST"], "0.0.0.0");
  EXPECT_EQ(on["ZOLVEK_ALLOW_OPEN_LAN"], "1");
  EXPECT_EQ(on["ZOLVEK_ACCESS_CODE"], "CODE23456789");
  // With LAN access off, the service listens on loopback and the two inherited LAN variables must
  // be removed, not just left unset by the launcher.
  auto off = build(config(false, "apimart"), {},
                   {"ZOLVEK_ACCESS_CODE=inherited", "ZOLVEK_ALLOW_OPEN_LAN=1"});
  EXPECT_EQ(off["LAN_HOST"], "127.0.0.1");
  EXPECT_FALSE(off.contains("ZOLVEK_ALLOW_OPEN_LAN"));
  EXPECT_FALSE(off.contains("ZOLVEK_ACCESS_CODE"));
}

TEST(ServiceEnvTest, ProviderModelAndBaseUrl) {
  // Provider names are trimmed and lowercased, and an unknown one falls back to apimart with its
  // default model. A base address is trimmed too, and blanks count as none, which removes both
  // inherited base variables. A custom provider sets both of them, while openai with a base sets
  // the general one and leaves the inherited custom one alone.
  struct Case {
    const char* name;
    settings::DesktopConfig config;
    std::vector<std::string> inherited;
    std::string provider, model;
    // An empty optional means the variable must be absent, which is not the same as set to an
    // empty text.
    std::optional<std::string> base, custom_base;
  } cases[] = {
      {"custom with base",
       config(false, "custom", {{"custom", {"m1", " https://api.test/v1 "}}}),
       {},
       "custom",
       "m1",
       "https://api.test/v1",
       "https://api.test/v1"},
      {"openai empty base",
       config(false, "openai", {{"openai", {"", "   "}}}),
       {"ZOLVEK_API_BASE_URL=x", "ZOLVEK_CUSTOM_API_BASE_URL=y"},
       "openai",
       "gpt-image-1",
       std::nullopt,
       std::nullopt},
      {"openai with base keeps inherited custom base",
       config(false, "openai", {{"openai", {"", "https://o.test"}}}),
       {"ZOLVEK_CUSTOM_API_BASE_URL=inherited"},
       "openai",
       "gpt-image-1",
       "https://o.test",
       "inherited"},
      {"unknown provider",
       config(false, "Midjourney"),
       {},
       "apimart",
       "gpt-image-2",
       std::nullopt,
       std::nullopt},
      {"mixed case",
       config(false, "  OpenAI "),
       {},
       "openai",
       "gpt-image-1",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = build(c.config, {}, c.inherited);
    EXPECT_EQ(env["ZOLVEK_PROVIDER"], c.provider) << c.name;
    EXPECT_EQ(env["ZOLVEK_PROVIDER_MODEL"], c.model) << c.name;
    auto get = [&](const char* k) -> std::optional<std::string> {
      // The test for presence comes first because env[k] would insert a missing name and make it
      // look set.
      return env.contains(k) ? std::optional(env[k]) : std::nullopt;
    };
    EXPECT_EQ(get("ZOLVEK_API_BASE_URL"), c.base) << c.name;
    EXPECT_EQ(get("ZOLVEK_CUSTOM_API_BASE_URL"), c.custom_base) << c.name;
  }
}

TEST(ServiceEnvTest, KeysForAllProvidersAndInheritedKeysRemoved) {
  // Keys go by position, one per provider: the third becomes GEMINI_API_KEY. The four empty places
  // must also clear keys inherited from the terminal, so a provider without a stored key has none.
  auto env = build(config(false, "apimart"),
                   {std::nullopt, std::nullopt, "gem-key", std::nullopt, std::nullopt},
                   {"OPENAI_API_KEY=from-terminal", "APIMART_API_KEY=old", "ARK_API_KEY=a"});
  EXPECT_EQ(env["GEMINI_API_KEY"], "gem-key");
  for (const char* gone :
       {"APIMART_API_KEY", "OPENAI_API_KEY", "ARK_API_KEY", "ZOLVEK_CUSTOM_API_KEY"})
    EXPECT_FALSE(env.contains(gone)) << gone;
}

TEST(FeedbackUrlTest, OnlyHttpsWithAHost) {
  // Surrounding blanks are trimmed and the rest is returned as written, with port and query kept.
  // Plain http, other schemes and an https address without a host give no value.
  struct Case {
    const char* url;
    std::optional<std::string> value;
  } cases[] = {
      {"https://fb.example.test/feedback", "https://fb.example.test/feedback"},
      {"  https://fb.example.test/feedback  ", "https://fb.example.test/feedback"},
      {"https://fb.example.test:443/feedback?x=1", "https://fb.example.test:443/feedback?x=1"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://fb.example.test/feedback", std::nullopt},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://fb.example.test/feedback", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback_env_value(c.url), c.value) << c.url;
}

TEST(AccessCodeTest, LongEnoughFromTheAlphabetAndFresh) {
  auto a = generate_access_code(), b = generate_access_code();
  EXPECT_EQ(a.size(), 12u);
  // Two codes drawn in a row must differ, which a fixed or reused code would fail.
  EXPECT_NE(a, b);
  // The code must avoid characters that are easily confused when read or typed: zero and capital
  // O, and one, l and i in their similar forms.
  for (char ch : a) EXPECT_EQ(std::string_view("0O1lIi").find(ch), std::string_view::npos) << a;
}

}  // namespace
}  // namespace quillory::service

namespace quillory::service {
namespace {

TEST(AccessCodeTimeTest, UtcToTheSecond) {
  using namespace std::chrono;
  // Takes milliseconds since the Unix epoch, so the fraction of a second can be part of the input.
  const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  EXPECT_EQ(access_code_time_text(at(0)), "1970-01-01T00:00:00Z");
  // The 999 milliseconds are cut off, not rounded up: 05.999 seconds is still written as 05.
  EXPECT_EQ(access_code_time_text(at(1'765'791'005'999)), "2025-12-15T09:30:05Z");
}

}  // namespace
}  // namespace quillory::service
