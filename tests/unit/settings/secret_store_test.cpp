/*
 * Tests reading, writing, deleting and migrating secrets across two places: the keychain, which is
 * preferred, and a JSON file in the data directory that takes what the keychain refuses. Most
 * tests seed one or both places, make the in-memory store refuse some operations, call the store
 * functions and then inspect both places. The first two tests cover only the parsing and
 * formatting of the file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "fixture.h"

namespace quillory::settings {
namespace {

using Refusals = MemoryCredentialStore::Refusals;

TEST(SecretsFileTest, ReadsObjectsOnly) {
  // Each readable row goes through the parser and back through the formatter, so it also pins key
  // order and indentation. For a duplicate key the last value wins. The row with 200 nested arrays
  // is well-formed JSON but is still rejected, so nesting depth is limited.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // text -> the file rewritten from what was read (nullopt: unreadable)
      {R"({"b":"2","a":"1"})", "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {R"({"k":"old","k":"new"})", "{\n  \"k\": \"new\"\n}"},
      {R"({"n":5,"e":"","o":{"x":[1,2]}})",
       "{\n  \"e\": \"\",\n  \"n\": 5,\n  \"o\": {\n    \"x\": [\n      1,\n      2\n    ]\n  "
       "}\n}"},
      {"{}", "{}"},
      {"[]", std::nullopt},
      {R"("s")", std::nullopt},
      {"{", std::nullopt},
      {"{} x", std::nullopt},
      {"", std::nullopt},
      {"{\"k\":\"\xff\"}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
  };
  for (const auto& [text, rewritten] : cases) {
    auto members = parse_secrets_file(text);
    // Must be fatal: the comparison below dereferences rewritten on the strength of this match.
    ASSERT_EQ(members.has_value(), rewritten.has_value()) << text;
    if (members) {
      EXPECT_EQ(format_secrets_file(*members), *rewritten) << text;
    }
  }
}

TEST(SecretsFileTest, MembersInByteOrder) {
  // Given out of order on purpose. By byte value "A" (0x41) precedes "a" (0x61) and "b" (0x62),
  // and "é" comes last because it starts with 0xC3; it is written as raw UTF-8, not as an escape.
  SecretsMap members{{"b", "3"}, {"\xc3\xa9", "4"}, {"a", "2"}, {"A", "1"}};
  EXPECT_EQ(format_secrets_file(members),
            "{\n  \"A\": \"1\",\n  \"a\": \"2\",\n  \"b\": \"3\",\n  \"\xc3\xa9\": \"4\"\n}");
}

TEST_F(SecretsTest, GetPrefersANonEmptyKeychainPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> keychain;
    Refusals refusals;
    const char* file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"keychain wins", "kc", {}, R"({"s":"file"})", "kc"},
      {"empty keychain password, file value", "", {}, R"({"s":"file"})", "file"},
      {"read refused", "kc", {.read = true}, R"({"s":"file"})", "file"},
      {"open refused", "kc", {.open = true}, R"({"s":"file"})", "file"},
      {"number member never returned", std::nullopt, {}, R"({"s":5})", std::nullopt},
      {"empty member never returned", std::nullopt, {}, R"({"s":""})", std::nullopt},
      {"malformed file", std::nullopt, {}, R"({"s":"file")", std::nullopt},
      {"nothing", std::nullopt, {}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<MemoryCredentialStore>();
    // Seeded before the refusals are set, so the refused rows hold a password that exists but
    // cannot be reached.
    if (c.keychain) fresh->put("quillory.app", "s", *c.keychain);
    fresh->refuse(c.refusals);
    set_credential_store(fresh);
    std::filesystem::remove_all(data_dir());
    if (c.file) write_text(secrets_path(), c.file);
    EXPECT_EQ(get_secret("s"), c.expected) << c.name;
  }
}

TEST_F(SecretsTest, WriteGoesToKeychainAndLeavesNoFileCopy) {
  // A stale copy left behind would come back as the secret whenever the keychain later refused a
  // read.
  write_text(secrets_path(), R"({"s":"stale"})");
  ASSERT_TRUE(set_secret("s", "v1"));
  EXPECT_EQ(keychain("s"), "v1");
  EXPECT_FALSE(std::filesystem::exists(secrets_path()));
  ASSERT_TRUE(set_secret("s", "v2"));
  EXPECT_EQ(get_secret("s"), "v2");
}

TEST_F(SecretsTest, RefusedWriteLandsInTheFileUntilAWriteSucceeds) {
  // The item can open and then refuse the write, or fail to open at all; both must end in the
  // file.
  for (Refusals refusal : {Refusals{.write = true}, Refusals{.open = true}}) {
    store->refuse(refusal);
    ASSERT_TRUE(set_secret("provider.ark", "secret-1"));
    EXPECT_EQ(keychain("provider.ark"), std::nullopt);
    EXPECT_EQ(read_text(secrets_path()), "{\n  \"provider.ark\": \"secret-1\"\n}");
    EXPECT_EQ(get_secret("provider.ark"), "secret-1");

    store->refuse({});
    ASSERT_TRUE(set_secret("provider.ark", "secret-2"));
    EXPECT_EQ(keychain("provider.ark"), "secret-2");
    EXPECT_FALSE(std::filesystem::exists(secrets_path()));
    // Clears the keychain for the second pass, which expects no entry after its refused write and
    // would otherwise find "secret-2".
    ASSERT_TRUE(set_secret("provider.ark", ""));
  }
}

TEST_F(SecretsTest, DeletingRemovesTheMemberAndTheEmptyFile) {
  write_text(secrets_path(), R"({"a":"1","b":"2"})");
  store->put("quillory.app", "a", "kc");
  // An empty value means delete, and it applies to both places: the keychain entry and the file
  // member go, while "b" stays.
  ASSERT_TRUE(set_secret("a", ""));
  EXPECT_EQ(keychain("a"), std::nullopt);
  EXPECT_EQ(read_text(secrets_path()), "{\n  \"b\": \"2\"\n}");
  ASSERT_TRUE(set_secret("b", ""));
  EXPECT_FALSE(std::filesystem::exists(secrets_path()));
  // A name found nowhere deletes fine and leaves no file behind.
  ASSERT_TRUE(set_secret("nowhere", ""));
  EXPECT_FALSE(std::filesystem::exists(secrets_path()));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
}

TEST_F(SecretsTest, NonStringMembersAreCarriedThroughAndReplacedWhenWritten) {
  // A write to the file rewrites all of it, so members that get_secret would never return must
  // survive the round trip.
  write_text(secrets_path(), R"({"n":5,"z":{"deep":[true,null]}})");
  store->refuse({.write = true});
  ASSERT_TRUE(set_secret("m", "v"));
  EXPECT_EQ(read_text(secrets_path()),
            "{\n  \"m\": \"v\",\n  \"n\": 5,\n  \"z\": {\n    \"deep\": [\n      true,\n"
            "      null\n    ]\n  }\n}");
  ASSERT_TRUE(set_secret("n", "now-text"));
  EXPECT_EQ(get_secret("n"), "now-text");
  EXPECT_EQ(load_secrets_file(secrets_path()).at("n"), "now-text");
}

TEST_F(SecretsTest, MalformedFileIsReplacedByTheOneMember) {
  // Text that does not parse counts as having no members, so "a" is lost when "b" is written.
  write_text(secrets_path(), R"({"a":"1",)");
  store->refuse({.write = true});
  ASSERT_TRUE(set_secret("b", "2"));
  EXPECT_EQ(read_text(secrets_path()), "{\n  \"b\": \"2\"\n}");
  write_text(secrets_path(), "not json");
  store->refuse({});
  ASSERT_TRUE(set_secret("b", "3"));
  EXPECT_FALSE(std::filesystem::exists(secrets_path()));
}

TEST_F(SecretsTest, FileIsOwnerOnlyWhateverTheUmask) {
  store->refuse({.write = true});
  // With a mask of 0 the system removes no permission bits, so the modes seen below are the ones
  // the code itself sets.
  const mode_t old_mask = ::umask(0);
  write_text(secrets_path(), R"({"x":1})");
  // The file starts out open to everyone, which shows that a rewrite does not keep the old mode.
  std::filesystem::permissions(secrets_path(), std::filesystem::perms(0666));
  // The result is kept and checked only after the mask is restored, because a failed ASSERT
  // returns at once and the mask is process-wide.
  auto written = set_secret("s", "v");
  ::umask(old_mask);
  ASSERT_TRUE(written);
  struct stat info;
  ASSERT_EQ(::stat(secrets_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The directory already existed, created under the open mask, so the write has to tighten it
  // too.
  ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A single entry means no temporary file stays beside the secrets file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 1);
}

TEST_F(SecretsTest, SetFailsWithTheSystemText) {
  // The data directory cannot be created; the keychain is not touched.
  write_text(temp.path() / "plain", "x");
  {
    // Overrides the fixture's own value until the block ends. "plain" is a regular file, so making
    // a directory beneath it fails with ENOTDIR.
    ScopedEnv blocked("XDG_DATA_HOME", (temp.path() / "plain").string());
    auto result = set_secret("s", "v");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::generic_category().message(ENOTDIR));
    EXPECT_EQ(store->size(), 0u);
  }
  // secrets.json cannot be replaced while the keychain refuses the value.
  std::filesystem::create_directories(secrets_path() / "inside");
  store->refuse({.write = true});
  auto result = set_secret("s", "v");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::generic_category().message(EISDIR));
  // The one entry is the directory standing in the file's place; the failed write left nothing
  // else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 1);
}

TEST_F(SecretsTest, MigrationMovesStringMembersIntoTheKeychain) {
  write_text(secrets_path(), R"({"provider.openai":"o","APIMART_API_KEY":"a"})");
  // The file's value must win over this one, since the file holds what was written while the
  // keychain refused.
  store->put("quillory.app", "APIMART_API_KEY", "older");
  migrate_secrets();
  EXPECT_EQ(keychain("provider.openai"), "o");
  EXPECT_EQ(keychain("APIMART_API_KEY"), "a");
  EXPECT_FALSE(std::filesystem::exists(secrets_path()));
}

TEST_F(SecretsTest, MigrationLeavesWhatCannotMove) {
  // Compact on purpose: the formatter indents, so any rewrite would change the bytes and show in
  // the last comparison.
  const std::string mixed = R"({"e":"","n":5,"s":"v"})";
  write_text(secrets_path(), mixed);
  migrate_secrets();
  EXPECT_EQ(keychain("s"), "v");
  EXPECT_EQ(read_text(secrets_path()), "{\n  \"e\": \"\",\n  \"n\": 5\n}");

  // Nothing moved: the file is not rewritten at all.
  for (Refusals refusal : {Refusals{.write = true}, Refusals{.open = true}}) {
    write_text(secrets_path(), mixed);
    store->refuse(refusal);
    migrate_secrets();
    EXPECT_EQ(read_text(secrets_path()), mixed);
  }
}

}  // namespace
}  // namespace quillory::settings
