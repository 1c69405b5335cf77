/*
 * Checks how the desktop settings travel between JSON text, a record in memory and a file on disk.
 * Parsing is all or nothing: it gives a whole record or none, and the loading functions turn none
 * into the defaults. The text tests use the parser and the formatter directly, while the file
 * tests work in a temporary folder and look at what is left there: bytes, stray files, modes and
 * links. Failed saves are compared with the system's own error text.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "fixture.h"
#include "lib/settings/desktop_config.h"

namespace quillory::settings {
namespace {

using Providers = std::unordered_map<std::string, ProviderSettings>;

// Fills the fields in declaration order. The active provider has no default here, so cases whose
// text leaves it out must pass "apimart", the value a default record carries.
DesktopConfig record(bool lan, std::string active, Providers providers = {},
                     std::optional<std::string> manifest = std::nullopt) {
  return {lan, std::move(active), std::move(providers), std::move(manifest)};
}

// Stands for a refused text. One bad known member refuses the whole text, so the good members
// beside it are lost too.
const std::optional<DesktopConfig> kUnreadable = std::nullopt;

// Known members are strict about type and may appear once per object, even if both values are
// equal; unknown ones may hold or repeat anything. Provider ids are data, not known members, so a
// repeat is allowed and replaces the whole entry: "ark" with model "a" and then baseUrl "b" ends
// as {"", "b"}, not {"a", "b"}. A null is accepted for updateManifestUrl alone among the known
// members tried with it.
TEST(DesktopConfigReadTest, FileTextsGiveRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<DesktopConfig> expected;
  };
  const Case cases[] = {
      {"empty object", "{}", DesktopConfig{}},
      {"only lan", R"({"lan": true})", record(true, "apimart")},
      {"full record",
       R"({"lan":true,"activeProvider":" OpenAI ","providers":{"openai":{"model":"m","baseUrl":"u"}},"updateManifestUrl":"https://h/x.json"})",
       record(true, " OpenAI ", {{"openai", {"m", "u"}}}, "https://h/x.json")},
      {"entry with only model", R"({"providers":{"ark":{"model":"m"}}})",
       record(false, "apimart", {{"ark", {"m", ""}}})},
      {"empty entry", R"({"providers":{"x y":{}}})", record(false, "apimart", {{"x y", {}}})},
      {"null manifest is absent", R"({"updateManifestUrl":null})", DesktopConfig{}},
      {"escapes decoded", R"({"activeProvider":"\u0041rk\n"})", record(false, "Ark\n")},
      {"white space after the object", "{\"lan\":true}\n \t\r\n", record(true, "apimart")},
      {"provider id twice: later wins",
       R"({"providers":{"ark":{"model":"a"},"gemini":{"model":"g"},"ark":{"baseUrl":"b"}}})",
       record(false, "apimart", {{"ark", {"", "b"}}, {"gemini", {"g", ""}}})},
      {"same member in two entries", R"({"providers":{"a":{"model":"1"},"b":{"model":"2"}}})",
       record(false, "apimart", {{"a", {"1", ""}}, {"b", {"2", ""}}})},
      {"unknown members ignored, even twice or nested",
       R"({"x":{"lan":"no","lan":[1,{"a":[]}]},"lan":true,"x":1,"model":5,
           "providers":{"ark":{"note":{"model":5},"model":"m","note":[]}}})",
       record(true, "apimart", {{"ark", {"m", ""}}})},
      {"listed names as provider ids", R"({"providers":{"lan":{"model":"x"}}})",
       record(false, "apimart", {{"lan", {"x", ""}}})},

      {"lan as a string", R"({"lan":"true","activeProvider":"openai"})", kUnreadable},
      {"lan null", R"({"lan":null})", kUnreadable},
      {"activeProvider a number", R"({"activeProvider":1})", kUnreadable},
      {"providers an array", R"({"providers":[]})", kUnreadable},
      {"providers null", R"({"providers":null})", kUnreadable},
      {"entry a string", R"({"providers":{"ark":"m"}})", kUnreadable},
      {"entry a number", R"({"providers":{"ark":1}})", kUnreadable},
      {"entry an array", R"({"providers":{"ark":[]}})", kUnreadable},
      {"model a number", R"({"providers":{"ark":{"model":1}}})", kUnreadable},
      {"baseUrl null", R"({"providers":{"ark":{"baseUrl":null}}})", kUnreadable},
      {"manifest a number", R"({"updateManifestUrl":1})", kUnreadable},
      {"lan twice", R"({"lan":false,"lan":false})", kUnreadable},
      {"activeProvider twice", R"({"activeProvider":"a","activeProvider":"a"})", kUnreadable},
      {"providers twice", R"({"providers":{},"providers":{}})", kUnreadable},
      {"manifest twice, null", R"({"updateManifestUrl":null,"updateManifestUrl":null})",
       kUnreadable},
      {"model twice in an entry", R"({"providers":{"ark":{"model":"a","model":"b"}}})",
       kUnreadable},
      {"baseUrl twice in an entry", R"({"providers":{"ark":{"baseUrl":"","baseUrl":""}}})",
       kUnreadable},
      {"top level string", R"("x")", kUnreadable},
      {"top level number", "1", kUnreadable},
      {"top level boolean", "true", kUnreadable},
      {"top level null", "null", kUnreadable},
      {"top level array", R"([{"lan":true}])", kUnreadable},
      {"trailing garbage", R"({"lan":true} x)", kUnreadable},
      {"two objects", "{}{}", kUnreadable},
      {"trailing comma", R"({"lan":true,})", kUnreadable},
      {"comment", "{/* x */}", kUnreadable},
      {"empty text", "", kUnreadable},
      {"not UTF-8", "{\"activeProvider\":\"\xff\"}", kUnreadable},
      {"not UTF-8 outside strings", "{}\xc3", kUnreadable},
      {"lone surrogate escape", R"({"activeProvider":"\ud800"})", kUnreadable},
      {"byte order mark", "\xEF\xBB\xBF{}", kUnreadable},
  };
  for (const auto& c : cases) {
    auto got = parse_desktop_config(c.text);
    // Must stop the test on a mismatch: the comparison below reads both optionals and relies on
    // them being filled together.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
  }
}

// The exact bytes matter: two-space indents, no newline at the end, and no updateManifestUrl
// member when none is set.
TEST(DesktopConfigWriteTest, FreshInstallBytes) {
  EXPECT_EQ(format_desktop_config(DesktopConfig{}),
            "{\n  \"lan\": false,\n  \"activeProvider\": \"apimart\",\n  \"providers\": {}\n}");
}

// The providers sit in an unordered map, and openai is given first here, yet ark must be written
// first: the formatter orders the ids so that equal records give equal bytes. Non-ASCII text is
// written as it is, while quotes, backslashes and newlines are escaped.
TEST(DesktopConfigWriteTest, FullRecordBytesAndRoundTrip) {
  const auto full =
      record(true, "ark", {{"openai", {"gpt \"x\"", "https://a/\\b"}}, {"ark", {"模型\n", ""}}},
             "https://updates.example/manifest.json");
  const std::string expected =
      "{\n"
      "  \"lan\": true,\n"
      "  \"activeProvider\": \"ark\",\n"
      "  \"providers\": {\n"
      "    \"ark\": {\n"
      "      \"model\": \"模型\\n\",\n"
      "      \"baseUrl\": \"\"\n"
      "    },\n"
      "    \"openai\": {\n"
      "      \"model\": \"gpt \\\"x\\\"\",\n"
      "      \"baseUrl\": \"https://a/\\\\b\"\n"
      "    }\n"
      "  },\n"
      "  \"updateManifestUrl\": \"https://updates.example/manifest.json\"\n"
      "}";
  EXPECT_EQ(format_desktop_config(full), expected);
  // Parses the literal text, not the formatter's result, so a mistake shared by both directions
  // cannot cancel itself out.
  EXPECT_EQ(parse_desktop_config(expected), full);
}

// Trimming and lowering follow Unicode, not ASCII: U+3000 and U+00A0 are cut from the ends, but a
// space inside "open ai" stays and makes the id unknown. Unknown, empty and invalid UTF-8 ids all
// become the default. The parser does none of this: it keeps " OpenAI " as written.
TEST(NormalizeProviderTest, TrimsLowersAndFallsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"openai", "openai"},
      {" OpenAI ", "openai"},
      {"AR\u212A", "ark"},  // KELVIN SIGN lowers to k
      {"\u3000GEMINI\u00a0", "gemini"},
      {"\u0085Custom\t\n", "custom"},
      {"APIMART", "apimart"},
      {"", "apimart"},
      {"   ", "apimart"},
      {"open ai", "apimart"},
      {"\u200bopenai", "apimart"},  // ZERO WIDTH SPACE is not white space
      {"azure", "apimart"},
      {"ark\xff", "apimart"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_provider(in), out) << in;
  EXPECT_EQ(default_provider(), "apimart");
}

class DesktopConfigFileTest : public ::testing::Test {
 protected:
  // The file sits one folder below the temporary one, so a first save has to create that folder,
  // and tests can delete it, open it up or replace it with a link.
  std::filesystem::path config_path() const { return temp.path() / "Quillory" / "desktop.json"; }
  quillory::testing::TempDir temp;
};

// The first call finds no file, so it returns the defaults and also writes them.
TEST_F(DesktopConfigFileTest, PersistCreatesTheFreshFileOnce) {
  EXPECT_EQ(persist_desktop_config(config_path()), DesktopConfig{});
  EXPECT_EQ(read_text(config_path()), format_desktop_config(DesktopConfig{}));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()), {}), 1);

  // An existing file, readable or not, is read and never rewritten.
  for (std::string text : {R"({"lan":true,"extra":1})", R"({"lan":"yes"})"}) {
    write_text(config_path(), text);
    auto got = persist_desktop_config(config_path());
    // The first text parses, so its lan value is returned. The second does not, so the caller gets
    // the defaults while the unreadable bytes stay on disk.
    EXPECT_EQ(got, parse_desktop_config(text).value_or(DesktopConfig{})) << text;
    EXPECT_EQ(read_text(config_path()), text);
  }
}

TEST_F(DesktopConfigFileTest, LoadGivesDefaultsWhenMissingOrUnreadable) {
  EXPECT_EQ(load_desktop_config(config_path()), DesktopConfig{});
  // Here the path exists but cannot be read as a file, a different failure from a missing one with
  // the same result.
  std::filesystem::create_directories(config_path());  // a folder in its place
  EXPECT_EQ(load_desktop_config(config_path()), DesktopConfig{});
}

// The bad "lan" discards the old "ark" entry already at the load. The save then writes the whole
// record it is given and merges nothing from the file it replaces.
TEST_F(DesktopConfigFileTest, SaveAfterUnreadableFileKeepsOnlyTheNewEntry) {
  write_text(config_path(), R"({"lan":"on","providers":{"ark":{"model":"old"}}})");
  auto config = load_desktop_config(config_path());
  config.providers["openai"] = {"m", ""};
  ASSERT_TRUE(save_desktop_config(config_path(), config));
  EXPECT_EQ(load_desktop_config(config_path()), record(false, "apimart", {{"openai", {"m", ""}}}));
}

TEST_F(DesktopConfigFileTest, SaveFailuresReturnTheSystemTextAndKeepTheOldFile) {
  const auto saved = record(true, "ark");
  ASSERT_TRUE(save_desktop_config(config_path(), saved));
  const auto before = read_text(config_path());

  // The parent folder cannot be created: a file stands where a folder is needed.
  write_text(temp.path() / "plain", "x");
  // Creating "sub" has to pass through the plain file, which the system reports as ENOTDIR. The
  // error must be exactly that text, with no path or prefix added.
  auto blocked = save_desktop_config(temp.path() / "plain" / "sub" / "desktop.json", saved);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::generic_category().message(ENOTDIR));

  // The rename cannot replace a folder; the temporary file is cleaned up.
  const auto folder = config_path().parent_path() / "taken.json";
  std::filesystem::create_directories(folder / "inside");
  auto refused = save_desktop_config(folder, saved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::generic_category().message(EISDIR));
  // The two entries are desktop.json and taken.json; a third would be a temporary file left by the
  // failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()), {}), 2);
  EXPECT_EQ(read_text(config_path()), before);
}

// Uses lstat, so a link reports its own mode and not its target's; pass the real folder to learn
// about that. The mask keeps the setuid, setgid and sticky bits, so a stray one also fails an
// exact comparison.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 01000;  // no such file: matches no mode
  return info.st_mode & 07777;
}

TEST_F(DesktopConfigFileTest, TheFileAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  // Another local user must not be able to rewrite the settings the service is started with.
  struct Case {
    mode_t umask;
    bool existing;  // the folder and file were left open by an earlier run
  } cases[] = {{0, false}, {0, true}, {022, false}, {077, true}, {0277, false}};
  // Both directions are covered: umask 0 removes nothing, so owner-only modes cannot come from it,
  // and 0277 removes too much. Under 0277 a folder asked for as 0700 would be created as 0500 and
  // a file asked for as 0600 as 0400, so the save has to set the modes itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << std::oct << c.umask << " existing " << c.existing);
    // Starts each case without the folder, or modes set by the previous case would hide a failure.
    std::filesystem::remove_all(config_path().parent_path());
    if (c.existing) {
      write_text(config_path(), "{}");
      // Set explicitly, since modes given at creation would be narrowed by the umask of the test
      // process.
      std::filesystem::permissions(config_path().parent_path(), std::filesystem::perms(0777));
      std::filesystem::permissions(config_path(), std::filesystem::perms(0666));
    }
    // The umask belongs to the whole process, so it is put back right after the save, before an
    // assertion can leave the test.
    const mode_t old_mask = ::umask(c.umask);
    auto saved = save_desktop_config(config_path(), record(true, "ark"));
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(config_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(load_desktop_config(config_path()), record(true, "ark"));
  }
  // The folder above the data folder keeps the process default.
  EXPECT_EQ(mode_of(temp.path()) & 0700, 0700u);
}

// A user who keeps the data on another disk links the data folder there: the link is followed,
// the folder it leads to keeps its mode, and the files made in it are owner-only. A link to
// something that is no folder is refused with the system's text.
TEST_F(DesktopConfigFileTest, ADataFolderThatIsALinkIsFollowedToAFolderOnly) {
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // 0750 differs from the 0700 a save gives its own folder, so a changed mode would show.
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0750));
  std::filesystem::create_directory_symlink(elsewhere, config_path().parent_path());
  auto linked = save_desktop_config(config_path(), record(true, "ark"));
  ASSERT_TRUE(linked) << linked.error();
  // Read through the real path, which proves that the file landed behind the link.
  EXPECT_EQ(load_desktop_config(elsewhere / "desktop.json"), record(true, "ark"));
  EXPECT_EQ(mode_of(elsewhere / "desktop.json"), 0600u);
  EXPECT_EQ(mode_of(elsewhere), 0750u) << "the user's own folder keeps its mode";
  // The save must not swap the link for a real folder, which would cut the user's data off from
  // the other disk.
  EXPECT_TRUE(std::filesystem::is_symlink(config_path().parent_path()));

  struct Case {
    const char* name;
    // Puts the obstacle at the data folder's path; `error` is the errno whose text the save must
    // return.
    std::function<void(const std::filesystem::path& link)> make;
    int error;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [&](const std::filesystem::path& link) {
         write_text(temp.path() / "a-file", "x");
         std::filesystem::create_symlink(temp.path() / "a-file", link);
       },
       ENOTDIR},
      {"a link to nothing",
       [&](const std::filesystem::path& link) {
         std::filesystem::create_symlink(temp.path() / "missing", link);
       },
       ENOENT},
      {"a plain file", [&](const std::filesystem::path& link) { write_text(link, "x"); }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or plain file itself, never a link's target. This works from case to case
    // because a refused save leaves no folder with files in it here.
    std::filesystem::remove(config_path().parent_path());
    c.make(config_path().parent_path());
    auto saved = save_desktop_config(config_path(), DesktopConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::generic_category().message(c.error));
  }
  // A save that followed the dangling link and created its target would have made this folder.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing"));
}

}  // namespace
}  // namespace quillory::settings
