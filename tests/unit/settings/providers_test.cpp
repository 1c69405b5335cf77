/*
 * Checks how a provider's model and base URL are chosen, how one key is read from .env text, and
 * in what order the sources of a provider key are tried. The first two groups are tables of inputs
 * passed straight to the functions. The key lookup also stores what it finds, so its tests build
 * on SecretsTest and compare the keychain or the fallback file after the call as well as the
 * returned key.
 */
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "lib/settings/providers.h"

namespace quillory::settings {
namespace {

TEST(ProviderCatalogueTest, ModelAndBaseUrlRules) {
  DesktopConfig config;
  // The padding is deliberate: " m1 " must come back as "m1", and an entry of blanks only must
  // count as no entry. The id "zzz" is not a catalogue name, yet its entry is still used.
  config.providers = {{"openai", {"   ", "  "}},
                      {"ark", {" m1 ", " https://ark.example/v3 "}},
                      {"zzz", {"own", "u"}}};
  struct Case {
    const char* id;
    const char* model;
    const char* base_url;
  } cases[] = {
      {"openai", "gpt-image-1", ""},  // blank entry: catalogue default, no override
      {"ark", "m1", "https://ark.example/v3"},
      {"custom", "gpt-image-1", ""},
      {"gemini", "gemini-2.5-flash-image", ""},
      {"apimart", "gpt-image-2", ""},
      {"other", "gpt-image-2", ""},
      {"OpenAI", "gpt-image-2", ""},  // ids are exact here
      {"zzz", "own", "u"},            // entries are taken as read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_model(config, c.id), c.model) << c.id;
    EXPECT_EQ(provider_base_url(config, c.id), c.base_url) << c.id;
  }
  // Positions are pinned too, so reordering the catalogue fails here.
  EXPECT_EQ(kProviders[0].id, "apimart");
  EXPECT_EQ(kProviders[4].key_variable, "ZOLVEK_CUSTOM_API_KEY");
}

TEST(DotenvTest, FindsTheApimartKey) {
  // The first line with the key decides, even when its value is empty, and a line without "=" ends
  // the search with nothing; blank and comment lines are skipped. Quotes come off each end without
  // having to pair up, so ""k gives k. Trimming covers Unicode spaces such as U+3000 and U+00A0.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"APIMART_API_KEY=abc", "abc"},
      {"# comment\n\n  APIMART_API_KEY = \"abc\"\r\nX=1", "abc"},
      {"OTHER=1\nAPIMART_API_KEY='k'", "k"},
      {"APIMART_API_KEY=a=b", "a=b"},
      {"APIMART_API_KEY=\"'k'\"", "k"},      // double quotes first, then single
      {"APIMART_API_KEY='\"k\"'", "\"k\""},  // single quotes stripped last
      {"APIMART_API_KEY= \" k \" ", " k "},  // no trim after the quotes
      {"APIMART_API_KEY=\"\"k", "k"},
      {"APIMART_API_KEY=abc\nAPIMART_API_KEY=def", "abc"},
      {"\u3000APIMART_API_KEY=abc\u00a0", "abc"},
      {"  # APIMART_API_KEY=x\nAPIMART_API_KEY=y", "y"},
      {"NOEQUALS\nAPIMART_API_KEY=abc", std::nullopt},
      {"APIMART_API_KEY=\nAPIMART_API_KEY=abc", std::nullopt},
      {"APIMART_API_KEY=\"\"\nAPIMART_API_KEY=abc", std::nullopt},
      {"APIMART_API_KEY=\"''\"", std::nullopt},
      {"apimart_api_key=abc", std::nullopt},
      {"export APIMART_API_KEY=abc", std::nullopt},
      {"A=1\rAPIMART_API_KEY=x", std::nullopt},  // a lone CR does not end a line
      {"", std::nullopt},
      {"\n\n# only comments\n", std::nullopt},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(dotenv_apimart_key(text), key) << text;
}

// The workbench sits beside the data directory under one temporary root, so .env and the secrets
// file can be reset separately.
class ResolveKeyTest : public SecretsTest {
 protected:
  std::filesystem::path workbench() const { return temp.path() / "workbench"; }
};

TEST_F(ResolveKeyTest, SourcesInOrder) {
  using Items = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Items keychain;
    const char* secrets_file;  // nullptr: no file
    const char* dotenv;        // nullptr: no .env
    const char* id;
    std::optional<std::string> expected;
    // The complete keychain contents expected after the lookup, which shows whether a key was
    // copied and under which names.
    Items keychain_after;
  };
  const char* env = "APIMART_API_KEY=from-env";
  const Case cases[] = {
      {"own secret",
       {{"provider.openai", "k1"}},
       nullptr,
       nullptr,
       "openai",
       "k1",
       {{"provider.openai", "k1"}}},
      {"other providers ignore the older name and .env",
       {{"APIMART_API_KEY", "old"}},
       nullptr,
       env,
       "openai",
       std::nullopt,
       {{"APIMART_API_KEY", "old"}}},
      {"own secret from the file", {}, R"({"provider.custom":"f"})", nullptr, "custom", "f", {}},
      {"apimart own secret first",
       {{"provider.apimart", "new"}, {"APIMART_API_KEY", "old"}},
       nullptr,
       env,
       "apimart",
       "new",
       {{"provider.apimart", "new"}, {"APIMART_API_KEY", "old"}}},
      {"older name is copied over",
       {{"APIMART_API_KEY", "old"}},
       nullptr,
       env,
       "apimart",
       "old",
       {{"provider.apimart", "old"}, {"APIMART_API_KEY", "old"}}},
      {".env is copied under both names",
       {},
       nullptr,
       env,
       "apimart",
       "from-env",
       {{"provider.apimart", "from-env"}, {"APIMART_API_KEY", "from-env"}}},
      {"nothing anywhere", {}, nullptr, "APIMART_API_KEY=", "apimart", std::nullopt, {}},
      {".env not UTF-8", {}, nullptr, "APIMART_API_KEY=\xff", "apimart", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookups write copies, so a shared store would let one row's key answer the next. This one
    // replaces the fixture's store for the row.
    auto fresh = std::make_shared<MemoryCredentialStore>();
    set_credential_store(fresh);
    // The secrets file must go as well, since it is a source of its own.
    std::filesystem::remove_all(data_dir());
    std::filesystem::remove_all(workbench());
    std::filesystem::create_directories(workbench());
    for (const auto& [name, value] : c.keychain) fresh->put("quillory.app", name, value);
    if (c.secrets_file) write_text(secrets_path(), c.secrets_file);
    if (c.dotenv) write_text(workbench() / ".env", c.dotenv);

    EXPECT_EQ(resolve_provider_key(workbench(), c.id), c.expected);
    // With the sizes equal and each expected entry found below, there can be no extra entry.
    EXPECT_EQ(fresh->size(), c.keychain_after.size());
    for (const auto& [name, value] : c.keychain_after)
      EXPECT_EQ(fresh->peek("quillory.app", name), value) << name;
  }
}

TEST_F(ResolveKeyTest, CopyRefusedByKeychainStillReturnsTheKey) {
  write_text(workbench() / ".env", "APIMART_API_KEY=k");
  // Only writes are refused: the lookup can still open and read the keychain, finds nothing there
  // and goes on to .env.
  store->refuse({.open = false, .read = false, .write = true});
  EXPECT_EQ(resolve_provider_key(workbench(), "apimart"), "k");
  // The copies landed in the fallback file; the next lookup stops at the first source.
  EXPECT_EQ(read_text(secrets_path()),
            "{\n  \"APIMART_API_KEY\": \"k\",\n  \"provider.apimart\": \"k\"\n}");
  // With .env gone, the second answer can only come from the stored copies.
  std::filesystem::remove(workbench() / ".env");
  EXPECT_EQ(resolve_provider_key(workbench(), "apimart"), "k");
}

}  // namespace
}  // namespace quillory::settings
