// Delta packages: the tree hash, the maker tool's deltas applied by the updater module, and the
// install's delta road against a loopback HTTPS server, with its fall-back to the full package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "fixtures.h"
#include "lib/config/app_config.h"
#include "lib/updates/commands.h"
#include "lib/updates/delta.h"
#include "lib/updates/delta_plan.h"
#include "lib/updates/install.h"
#include "lib/updates/minisign.h"
#include "lib/updates/qualify.h"
#include "lib/updates/unpack.h"
#include "platform/headless/headless_app.h"

namespace quillory::updates {
namespace {

using namespace fixtures;
using platform::Json;

// Bytes that do not compress: a patch that ignores the old file cannot be small.
std::string noise(std::size_t size, std::uint32_t seed) {
  // A linear congruential generator: the 32-bit seed wraps on overflow, which is well defined for
  // unsigned values. The result depends only on size and seed, so noise(300000, 7) gives the same
  // bytes in old_release() and new_release().
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which would make the data compressible.
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string tool() {
  return std::string(QUILLORY_BINARY_DIR) + "/quillory-delta";
}

// Runs a command and returns what it printed; throws when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  // The command goes through the shell, so arguments with special characters must be quoted by the
  // caller. Standard error is dropped, so a failure reports only the command itself.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  // Not a limit on line length: fgets hands a longer line over in pieces, and the loop joins them
  // again.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // The exit status is known only here, after the output has been read to its end. Any non-zero
  // status throws, so a failing maker stops the test instead of passing on partial output.
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// What the maker printed: "before", "after", "size".
std::map<std::string, std::string> make_delta_file(const fs::path& old_package,
                                                   const fs::path& new_package, const fs::path& out,
                                                   const std::string& from, const std::string& to) {
  std::map<std::string, std::string> fields;
  // Paths are quoted for the shell, while the two versions go in as they are and so must hold no
  // spaces or shell characters.
  std::istringstream lines(output_of(quote(tool()) + " make --level 3 --from " + from + " --to " +
                                     to + " " + quote(old_package.string()) + " " +
                                     quote(new_package.string()) + " " + quote(out.string())));
  // Output is read as whitespace-separated pairs, so a value with a space in it would shift all
  // pairs after it. A field that was not printed reads as an empty string when looked up with [].
  for (std::string key, value; lines >> key >> value;) fields[key] = value;
  return fields;
}

// A failed hash marks the test as failed but does not stop it: the caller gets a default TreeHash
// and goes on. Comparisons after such a failure mean nothing.
TreeHash hash_of(const fs::path& folder) {
  auto hash = tree_hash(folder);
  EXPECT_TRUE(hash) << hash.error().detail;
  return hash ? *hash : TreeHash{};
}

// Old and new release of a bundle, with every kind of change between them.
std::vector<Entry> old_release() {
  return {
      {"Quillory/", Entry::Kind::folder, "", 0755},
      {"Quillory/quillory", Entry::Kind::file, "#!/bin/sh\necho 0.1.0\n" + noise(4096, 1), 0755},
      {"Quillory/.quillory-bundle", Entry::Kind::file, "", 0644},
      {"Quillory/node-runtime", Entry::Kind::file, noise(300000, 7), 0755},
      {"Quillory/resources/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/version.txt", Entry::Kind::file, "0.1.0"},
      {"Quillory/resources/workbench/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/workbench/server.js", Entry::Kind::file, "// server 0.1.0\n"},
      {"Quillory/resources/workbench/gone.js", Entry::Kind::file, "// removed later\n"},
      {"Quillory/resources/workbench/tool.sh", Entry::Kind::file, "echo tool\n", 0644},
      {"Quillory/resources/old/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/old/a.txt", Entry::Kind::file, "a"},
      {"Quillory/resources/becomes-folder", Entry::Kind::file, "file first"},
      {"Quillory/resources/current", Entry::Kind::symlink, "version.txt"},
      {"Quillory/resources/empty.txt", Entry::Kind::file, ""},
  };
}
std::vector<Entry> new_release() {
  // Starts from the same bytes as the old runtime, so that a patch has something to reuse.
  std::string node = noise(300000, 7);
  node.replace(1000, 6, "patch!");  // a few bytes moved, a block inserted
  // The insertion moves everything from offset 150000 on by 2000 bytes, for a total of 302000. A
  // patch that compared only equal offsets would find the whole second half changed.
  node.insert(150000, noise(2000, 9));
  return {
      {"Quillory/", Entry::Kind::folder, "", 0755},
      {"Quillory/quillory", Entry::Kind::file, "#!/bin/sh\necho 0.2.0\n" + noise(4096, 1), 0755},
      {"Quillory/.quillory-bundle", Entry::Kind::file, "", 0644},
      {"Quillory/node-runtime", Entry::Kind::file, node, 0755},
      {"Quillory/resources/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/version.txt", Entry::Kind::file, "0.2.0"},
      {"Quillory/resources/workbench/", Entry::Kind::folder, "", 0755},
      {"Quillory/resources/workbench/server.js", Entry::Kind::file, "// server 0.2.0\n"},
      {"Quillory/resources/workbench/tool.sh", Entry::Kind::file, "echo tool\n", 0755},
      {"Quillory/resources/workbench/added.js", Entry::Kind::file, "// new\n"},
      {"Quillory/resources/becomes-folder/", Entry::Kind::folder, "", 0750},
      {"Quillory/resources/becomes-folder/inside", Entry::Kind::file, "now a folder"},
      {"Quillory/resources/current", Entry::Kind::symlink, "workbench/server.js"},
      {"Quillory/resources/cache/", Entry::Kind::folder, "", 0700},
      {"Quillory/resources/empty.txt", Entry::Kind::file, "no longer empty"},
  };
}

TEST(TreeHashTest, CoversWhatAnInstallChangesAndNothingElse) {
  TempDir dir;
  write_package(dir / "old.tar.gz", old_release());
  // Each change is made to its own fresh unpacking of the old release, and `same` says whether the
  // hash must still equal that of the untouched reference.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool same;
  } cases[] = {
      {"a copy elsewhere", [](const fs::path&) {}, true},
      {"times touched",
       [](const fs::path& b) {
         // Modification times differ between any two unpackings, so a hash that took them in could
         // never match the maker's.
         fs::last_write_time(b / "quillory",
                             fs::file_time_type::clock::now() - std::chrono::hours(5));
       },
       true},
      {"the user's .env",
       [](const fs::path& b) { write_text(b / "resources/workbench/.env", "KEY=1\n"); }, true},
      {"the marker gone", [](const fs::path& b) { fs::remove(b / ".quillory-bundle"); }, true},
      {"a file edited by the user",
       [](const fs::path& b) {
         write_text(b / "resources/workbench/server.js", "// server 0.1.1\n");  // same length
       },
       false},
      {"a mode change",
       [](const fs::path& b) {
         // The file starts as 0644 and becomes 0744, with its content untouched.
         fs::permissions(b / "resources/workbench/tool.sh", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       false},
      {"a folder's mode",
       [](const fs::path& b) {
         // Takes the folder from 0755 to 0751, so the modes of folders have to count as well as
         // those of files.
         fs::permissions(b / "resources/old", fs::perms::others_read, fs::perm_options::remove);
       },
       false},
      {"a symlink's target",
       [](const fs::path& b) {
         // Removed first because create_symlink fails on an existing name. Both targets are files
         // in the same folder; what changes is the link's own text, from version.txt to empty.txt.
         fs::remove(b / "resources/current");
         fs::create_symlink("empty.txt", b / "resources/current");
       },
       false},
      {"a symlink in place of its file",
       [](const fs::path& b) {
         // The name stays and only the kind of entry changes, so the hash must tell a link from a
         // regular file instead of following it.
         fs::remove(b / "resources/empty.txt");
         fs::create_symlink("version.txt", b / "resources/empty.txt");
       },
       false},
      {"an empty folder added",
       [](const fs::path& b) { fs::create_directory(b / "resources/new-folder"); }, false},
      {"an empty file added", [](const fs::path& b) { write_text(b / "resources/x", ""); }, false},
      {"a file renamed",
       [](const fs::path& b) { fs::rename(b / "resources/old/a.txt", b / "resources/old/b.txt"); },
       false},
      {"a file moved to another folder",
       [](const fs::path& b) { fs::rename(b / "resources/old/a.txt", b / "resources/a.txt"); },
       false},
  };
  const fs::path reference = dir / "reference";
  ASSERT_TRUE(unpack_bundle(dir / "old.tar.gz", reference));
  const TreeHash base = hash_of(reference);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    // A different parent path from the reference's, so a hash that included absolute paths would
    // fail even the unchanged case.
    const fs::path bundle = other / "somewhere" / "Quillory";
    fs::create_directories(bundle.parent_path());
    ASSERT_TRUE(unpack_bundle(dir / "old.tar.gz", bundle));
    c.change(bundle);
    // Compares two booleans, so one assertion serves both the changes that must show and those
    // that must not.
    EXPECT_EQ(hash_of(bundle) == base, c.same);
  }
  // The same names with the same contents in a folder that is not laid out alike.
  TempDir flat;
  write_text(flat / "resources" / "old" / "a.txt", "a");
  EXPECT_NE(hash_of(flat.path()), base);
}

TEST(TreeHashTest, RefusesSpecialFilesAndMissingFolders) {
  TempDir dir;
  write_text(dir / "b" / "x", "x");
  // Opening a FIFO for reading blocks until a writer appears, so the hash has to recognise it by
  // type and refuse before reading. The ordinary file x beside it leaves the FIFO as the reason
  // for the refusal.
  ASSERT_EQ(::mkfifo((dir / "b" / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(tree_hash(dir / "b"));
  EXPECT_FALSE(tree_hash(dir / "missing"));
  // An ordinary file as the root is refused too: the hash is defined for folders.
  EXPECT_FALSE(tree_hash(dir / "b" / "x"));
}

// The maker's delta over two real packages, applied by the module to the unpacked old one.
class DeltaRoundTripTest : public ::testing::Test {
 protected:
  // Leaves both releases unpacked, the delta written and after_ filled with the maker's hash of
  // the new tree. built_ is not created, so that each build starts from nothing.
  void SetUp() override {
    write_package(dir_ / "old.tar.gz", old_release());
    write_package(dir_ / "new.tar.gz", new_release());
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    ASSERT_TRUE(unpack_bundle(dir_ / "old.tar.gz", old_));
    ASSERT_TRUE(unpack_bundle(dir_ / "new.tar.gz", new_));
    made_ = make_delta_file(dir_ / "old.tar.gz", dir_ / "new.tar.gz", delta_, "0.1.0", "0.2.0");
    // The maker prints hashes as hex. A missing or malformed "after" ends the set-up here, before
    // a test could build against a wrong hash.
    ASSERT_TRUE(from_hex(made_["after"], after_));
  }
  // Needs the delta file to exist, since the optional is dereferenced unchecked.
  std::string delta_bytes() const { return *read_text(delta_); }
  void write_delta(const std::string& bytes) {
    // Truncating matters when a shorter delta replaces a longer one, as no old tail may remain.
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next read.
    std::ofstream(delta_, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and it is destroyed after them.
  TempDir dir_;
  fs::path old_ = dir_ / "old" / "Quillory";
  fs::path new_ = dir_ / "new" / "Quillory";
  fs::path built_ = dir_ / "built";
  fs::path delta_ = dir_ / "release.delta";
  std::map<std::string, std::string> made_;
  TreeHash after_{};
};

TEST_F(DeltaRoundTripTest, BuildsTheNewTreeFromTheOldOne) {
  // The maker works from the packages and the module from unpacked folders. Their hashes must
  // agree, or no installed bundle would ever match a delta.
  EXPECT_EQ(made_["before"], to_hex(hash_of(old_)));
  EXPECT_EQ(made_["after"], to_hex(hash_of(new_)));
  EXPECT_EQ(made_["size"], std::to_string(fs::file_size(delta_)));
  const TreeHash old_before = hash_of(old_);

  auto built = build_from_delta(delta_, old_, built_, after_);
  ASSERT_TRUE(built) << built.error().detail;
  // Compared with the new tree as unpacked from its package, not with the hash that was passed to
  // the build.
  EXPECT_EQ(hash_of(built_), hash_of(new_));
  EXPECT_EQ(hash_of(old_), old_before) << "the installed bundle is only read";
  // The tree hash covers these, but a look at each says which step went wrong.
  EXPECT_EQ(read_text(built_ / "node-runtime"), read_text(new_ / "node-runtime"));
  EXPECT_FALSE(fs::exists(built_ / "resources/workbench/gone.js"));
  // Nothing under old/ is left in the new release, so the folder itself has to go, not just its
  // file.
  EXPECT_FALSE(fs::exists(built_ / "resources/old"));
  // An empty folder has no file to bring it into being, so the delta must carry it as an entry of
  // its own.
  EXPECT_TRUE(fs::is_directory(built_ / "resources/cache"));
  EXPECT_EQ(read_text(built_ / "resources/becomes-folder/inside"), "now a folder");
  EXPECT_EQ(fs::read_symlink(built_ / "resources/current"), "workbench/server.js");
  // The content of tool.sh is the same in both releases, so a build that looked only at bytes
  // would leave it at 0644.
  EXPECT_NE(
      fs::status(built_ / "resources/workbench/tool.sh").permissions() & fs::perms::owner_exec,
      fs::perms::none);
  // The runtime travels as a patch against the installed one, not as its whole bytes.
  EXPECT_LT(fs::file_size(delta_), 300000u / 20);
}

TEST_F(DeltaRoundTripTest, AnUnchangedReleaseIsAnEmptyDelta) {
  const fs::path same = dir_ / "same.delta";
  // The same package on both sides under two version labels: equal hashes show that the labels do
  // not enter the tree hash.
  auto fields = make_delta_file(dir_ / "old.tar.gz", dir_ / "old.tar.gz", same, "0.1.0", "0.1.1");
  EXPECT_EQ(fields["before"], fields["after"]);
  TreeHash after{};
  ASSERT_TRUE(from_hex(fields["after"], after));
  // Even with nothing to change, the build must produce a complete copy of the bundle in built_.
  ASSERT_TRUE(build_from_delta(same, old_, built_, after));
  EXPECT_EQ(hash_of(built_), hash_of(old_));
}

TEST_F(DeltaRoundTripTest, RefusesWhatDoesNotMakeTheSignedTree) {
  const std::string good = delta_bytes();
  struct Case {
    const char* name;
    // The lambdas capture by reference, so a case can spoil the delta file, the installed bundle
    // or after_ itself.
    std::function<void()> arrange;
  } cases[] = {
      {"a byte of the last patch flipped",
       [&] {
         std::string bad = good;
         // Flips a single bit and keeps the length, so the damage cannot be noticed by size.
         bad[bad.size() - 40] ^= 0x20;
         write_delta(bad);
       }},
      {"truncated in a record", [&] { write_delta(good.substr(0, good.size() * 2 / 3)); }},
      {"without its end record", [&] { write_delta(good.substr(0, good.size() - 5)); }},
      {"bytes after the end", [&] { write_delta(good + "x"); }},
      {"not a delta", [&] { write_delta("QLDELTA0" + good.substr(8)); }},
      {"a user's edit in the installed bundle",
       [&] { write_text(old_ / "resources/workbench/server.js", "// server 0.1.x\n"); }},
      {"the installed file a patch needs, changed",
       [&] {
         std::string node = *read_text(old_ / "node-runtime");
         // One bit in the file the patch is based on: the patch itself is intact, but applying it
         // to this base cannot give the signed bytes.
         node[5] ^= 1;
         write_text(old_ / "node-runtime", node);
       }},
      {"another after hash signed", [&] { after_[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a previous case may have spoiled is put back before arrange() runs: the delta,
    // the old bundle, after_ and whatever a refused build left in built_. Without this, a later
    // case could fail for an earlier case's reason.
    write_delta(good);
    fs::remove_all(old_);
    ASSERT_TRUE(unpack_bundle(dir_ / "old.tar.gz", old_));
    ASSERT_TRUE(from_hex(made_["after"], after_));
    fs::remove_all(built_);
    c.arrange();
    auto built = build_from_delta(delta_, old_, built_, after_);
    EXPECT_FALSE(built);
  }
}

TEST(DeltaPlanTest, TrustedCommentAndChoice) {
  TreeHash before{}, after{};
  // Marks the first byte of one hash and the last byte of the other, so swapped or shortened
  // hashes would not survive the round trip through the comment.
  before[0] = 1;
  after[31] = 0xfe;
  const std::string comment = delta_comment("0.2.0", "0.1.0", before, after);
  // The delta's comment must also be readable by the general version parser, which returns the new
  // version and not the one in `from`.
  EXPECT_EQ(trusted_comment_version(comment), "0.2.0");
  auto claims = parse_delta_comment(comment);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->from, "0.1.0");
  EXPECT_EQ(claims->before, before);
  EXPECT_EQ(claims->after, after);
  EXPECT_FALSE(parse_delta_comment("version:0.2.0"));
  // A `before` of two hex digits is only one byte, too short for a hash.
  EXPECT_FALSE(parse_delta_comment("version:0.2.0\tfrom:0.1.0\tbefore:00\tafter:" + to_hex(after)));
  // Dropping the first digit and appending "g" keeps the length right, but the last character is
  // not a hex digit.
  EXPECT_FALSE(parse_delta_comment("from:0.1.0\tbefore:" + to_hex(before) +
                                   "\tafter:" + to_hex(after).substr(1) + "g"));

  const std::vector<DeltaEntry> deltas = {
      {"0.0.9", "https://h/a", 1, "s"},
      {"v0.1.0", "https://h/b", 2, "s"},
      {"0.1.0", "https://h/c", 3, "s"},
  };
  // Two entries match 0.1.0, because a leading "v" is ignored in the comparison. The first one
  // listed wins, so the result is h/b and not h/c.
  EXPECT_EQ(choose_delta(deltas, "0.1.0")->url, "https://h/b");
  EXPECT_EQ(choose_delta(deltas, "0.0.9")->url, "https://h/a");
  EXPECT_FALSE(choose_delta(deltas, "0.1.1"));
  // The version matches, yet an address containing a line break is never chosen.
  EXPECT_FALSE(choose_delta(std::vector<DeltaEntry>{{"0.1.0", "https://h/x\nhttps://h/y", 1, "s"}},
                            "0.1.0"));
}

TEST(DeltaPlanTest, TriedDeltasAreRemembered) {
  TempDir dir;
  const fs::path data = dir / "data";  // made on the first record
  // Asking before the data folder exists is not an error; it simply means nothing was tried.
  EXPECT_FALSE(delta_tried(data, "https://h/a.delta"));
  remember_delta(data, "https://h/a.delta");
  EXPECT_TRUE(delta_tried(data, "https://h/a.delta"));
  EXPECT_FALSE(delta_tried(data, "https://h/b.delta"));
  // This address is a prefix of the recorded one, so the lookup must compare whole addresses and
  // not search for a substring.
  EXPECT_FALSE(delta_tried(data, "https://h/a"));
  for (int i = 0; i < 100; ++i) remember_delta(data, "https://h/" + std::to_string(i));
  // After a hundred more records the newest must still be found, whatever is dropped to keep the
  // file short.
  EXPECT_TRUE(delta_tried(data, "https://h/99"));
  EXPECT_LT(fs::file_size(data / kTriedDeltasFile), 2000u) << "the record stays small";
}

TEST(DeltaManifestTest, DeltasAreOptionalAndBadEntriesSkipped) {
  const std::string key = platform_keys().front();
  // Of the five entries two survive. A missing size is accepted and read as 0, while a missing
  // signature, a negative size or an entry that is not an object drops just that entry and leaves
  // the manifest valid.
  auto manifest = parse_manifest(
      Json(
          {{"version", "0.2.0"},
           {"platforms",
            {{key,
              {{"url", "https://h/full"},
               {"signature", "sig"},
               {"deltas",
                {
                    {{"from", "0.1.0"}, {"url", "https://h/d1"}, {"size", 10}, {"signature", "s1"}},
                    {{"from", "0.0.9"}, {"url", "https://h/d2"}, {"signature", "s2"}},
                    {{"from", "0.0.8"}, {"url", "https://h/d3"}},
                    {{"from", "0.0.7"}, {"url", "https://h/d4"}, {"size", -1}, {"signature", "s4"}},
                    "not an object",
                }}}}}}})
          .dump());
  ASSERT_TRUE(manifest);
  auto entry = select_entry(*manifest, platform_keys());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://h/full");
  const std::vector<DeltaEntry> expected = {{"0.1.0", "https://h/d1", 10, "s1"},
                                            {"0.0.9", "https://h/d2", 0, "s2"}};
  EXPECT_EQ(entry->deltas, expected);

  // A list of the wrong type, whether string or object, is treated like an absent one: the full
  // package stays available and no delta is offered.
  for (const char* deltas : {R"("deltas": "x",)", R"("deltas": {},)", ""}) {
    auto plain = parse_manifest(R"({"version": "0.2.0", "platforms": {")" + key + R"(": {)" +
                                deltas + R"("url": "u", "signature": "s"}}})");
    ASSERT_TRUE(plain) << deltas;
    EXPECT_TRUE(select_entry(*plain, platform_keys())->deltas.empty());
  }
}

// The install's delta road, with the full package beside it.
class DeltaInstallTest : public CaKeysSuite {
 protected:
  void SetUp() override {
    fs::create_directories(www_ / "pkg");
    app_.start({}, {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    write_package(dir_ / "old.tar.gz", old_release());
    write_package(full_, new_release());
    // `from` is the version compiled into this test program, not the 0.1.0 written in the old
    // bundle, because the updater compares deltas with the running version.
    auto made = make_delta_file(dir_ / "old.tar.gz", full_, delta_, running(), "0.2.0");
    ASSERT_TRUE(from_hex(made["before"], before_));
    ASSERT_TRUE(from_hex(made["after"], after_));
    // The intact bytes are kept so that tests can damage the served file and later restore it
    // without running the maker again.
    signed_delta_ = *read_text(delta_);
    install_old();
    env_.builtin_url = server_.url("/latest.json");
    env_.pubkey = keys_->pubkey();
    // The test server's certificate comes from the suite's own CA, which no system store knows, so
    // HTTPS works only with this file set.
    env_.http.ca_file = ca_->ca_cert().string();
    env_.bundle = bundle_;
    env_.executable = bundle_ / "quillory";
    env_.swap = default_swap_ops();
    env_.data_dir = dir_ / "data";
  }

  static std::string running() { return to_string(config::app_version()); }
  // Removes the whole apps folder and not just the bundle, so a previous bundle kept by an earlier
  // install goes too.
  void install_old() {
    fs::remove_all(dir_ / "apps");
    fs::create_directories(dir_ / "apps");
    // ASSERT returns only from this function. A caller goes on after a failed unpacking, though
    // the test is already marked as failed.
    ASSERT_TRUE(unpack_bundle(dir_ / "old.tar.gz", bundle_));
  }
  // The manifest names the full package and the delta, each signed as given.
  void publish(const std::string& delta_comment_text) {
    // Size and signature are taken from the files as they are at this moment, so both must exist.
    // Damage done after publish() no longer fits the signature; damage done before it would be
    // signed as good.
    Json delta = {{"from", running()},
                  {"url", server_.url("/pkg/Quillory.delta")},
                  {"size", fs::file_size(delta_)},
                  {"signature", keys_->sign(delta_, delta_comment_text)}};
    Json manifest = {{"version", "0.2.0"},
                     {"platforms",
                      {{platform_keys().front(),
                        {{"url", server_.url("/pkg/Quillory.tar.gz")},
                         {"signature", keys_->sign(full_, "version:0.2.0")},
                         {"deltas", Json::array({delta})}}}}}};
    write_text(www_ / "latest.json", manifest.dump());
  }
  std::string good_comment() const { return delta_comment("0.2.0", running(), before_, after_); }

  Result<Json> check_and_install() {
    // The check has to come first, since it leaves the pending update in updater_ for
    // install_update to use.
    auto checked = check_update(app_, updater_, dir_ / "data" / "desktop.json", false, env_);
    if (!checked) return checked;
    return install_update(app_, updater_, {}, env_);
  }
  // Counts entries in the server's request log, which grows over the whole life of the fixture. A
  // test with several installs must subtract an earlier count.
  int requests_of(const std::string& path) {
    HttpSettings http;
    http.ca_file = ca_->ca_cert().string();
    // fetch_manifest serves here as a plain HTTPS GET with the test CA; the body is the log and
    // not a manifest.
    auto seen = fetch_manifest(server_.url("/__requests"), http);
    EXPECT_TRUE(seen);
    int n = 0;
    for (const auto& request : Json::parse(seen->body))
      if (request["path"] == path) ++n;
    return n;
  }
  // Returns every progress payload since the app started, oldest first, so events of earlier
  // installs in the same test are included.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app_.emitted())
      if (e.event == "updater:progress") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "apps"))
      names.push_back(e.path().filename());
    return names;
  }
  // After an install, only the previous bundle waits beside the new one, in the install's private
  // folder, until the new version has qualified.
  void expect_only_the_kept_previous() const {
    auto names = beside_bundle();
    // Directory iteration has no fixed order, so the names are sorted before they are compared by
    // position.
    std::ranges::sort(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(kStagingPrefix)) << names[0];
    EXPECT_EQ(names[1], "Quillory");
    auto kept = find_kept_bundle(bundle_);
    ASSERT_TRUE(kept);
    // The recorded version is the new one that still has to qualify, although the kept bundle
    // itself is the old release.
    EXPECT_EQ(kept->version, "0.2.0");
  }

  // Declared before the paths and the server that depend on it, so the served folder is removed
  // only after the server has been destroyed.
  TempDir dir_;
  fs::path www_ = dir_ / "www";
  fs::path full_ = www_ / "pkg/Quillory.tar.gz";
  fs::path delta_ = www_ / "pkg/Quillory.delta";
  fs::path bundle_ = dir_ / "apps" / "Quillory";
  HttpsServer server_{*ca_, www_};
  platform::HeadlessApp app_;
  UpdaterState updater_;
  UpdaterEnv env_;
  TreeHash before_{}, after_{};
  std::string signed_delta_;
};

TEST_F(DeltaInstallTest, InstallsThroughTheDelta) {
  // The tree hash leaves .env out, so the bundle still matches the delta's `before`. The file is
  // in neither release and must be carried over by the install.
  write_text(bundle_ / "resources/workbench/.env", "KEY=kept\n");
  publish(good_comment());
  auto out = check_and_install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), R"({"version":"0.2.0"})");
  EXPECT_EQ(hash_of(bundle_), after_);
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "KEY=kept\n");
  EXPECT_TRUE(is_installed_bundle(bundle_));
  EXPECT_EQ(requests_of("/pkg/Quillory.delta"), 1);
  EXPECT_EQ(requests_of("/pkg/Quillory.tar.gz"), 0);
  expect_only_the_kept_previous();

  // The events are those of one short download: the delta's bytes, then installing and ready.
  auto events = progress();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["downloaded"], 0);
  // The last two events are installing and ready, which puts the final download event third from
  // the end.
  const auto& last_download = events[events.size() - 3];
  EXPECT_EQ(last_download["phase"], "downloading");
  EXPECT_EQ(last_download["downloaded"], fs::file_size(delta_));
  EXPECT_EQ(last_download["total"], fs::file_size(delta_));
  EXPECT_EQ(last_download["percent"], 100);
  EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
  EXPECT_EQ(events.back()["phase"], "ready");
}

// Each fault ends on 0.2.0 through the full package, with one delta request at most, the
// events of one download in order, and nothing beside the bundle; the failed delta is not
// tried again by a later install.
TEST_F(DeltaInstallTest, FaultsFallBackToTheFullPackage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int delta_requests;  // by the first install
  } cases[] = {
      {"corrupt delta",
       [&] {
         std::string bad = signed_delta_;
         // Runs after publish(), so the manifest still holds the signature and size of the intact
         // delta.
         bad[bad.size() / 2] ^= 0x55;
         write_text(delta_, bad);
       },
       1},
      {"truncated delta", [&] { write_text(delta_, signed_delta_.substr(0, 100)); }, 1},
      {"delta answers 404", [&] { fs::remove(delta_); }, 1},
      {"the user edited a file of the bundle",
       [&] { write_text(bundle_ / "resources/workbench/server.js", "// server 0.1.x\n"); }, 0},
      {"the signed after hash is not the delta's",
       [&] {
         // Here the signature is valid and the claim is wrong: the delta downloads and verifies,
         // and only the tree built from it fails to match the signed hash.
         TreeHash other = after_;
         other[3] ^= 1;
         publish(delta_comment("0.2.0", running(), before_, other));
       },
       1},
      {"signed for another version",
       [&] { publish(delta_comment("0.3.0", running(), before_, after_)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data folder and installed 0.1.0 for each case; requests counted from here.
    fs::remove_all(dir_ / "data");
    const int deltas_before = requests_of("/pkg/Quillory.delta");
    const int fulls_before = requests_of("/pkg/Quillory.tar.gz");
    install_old();
    // The order matters: the intact delta is restored first because publish() signs what is on
    // disk, and arrange() comes last so that it can spoil the file or publish another comment.
    write_text(delta_, signed_delta_);
    publish(good_comment());
    c.arrange();
    const auto before_events = progress().size();
    auto out = check_and_install();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*read_text(bundle_ / "resources/version.txt"), "0.2.0");
    EXPECT_EQ(hash_of(bundle_), after_);
    EXPECT_EQ(requests_of("/pkg/Quillory.delta") - deltas_before, c.delta_requests);
    EXPECT_EQ(requests_of("/pkg/Quillory.tar.gz") - fulls_before, 1);
    expect_only_the_kept_previous();

    auto events = progress();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before_events));
    ASSERT_GE(events.size(), 4u);
    std::vector<std::string> phases;
    std::uint64_t last = 0;
    // Stops before the last two events, which are checked separately below. The byte count may
    // stand still but not fall when the install switches from the delta to the full package.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      EXPECT_EQ(events[i]["phase"], "downloading") << i;
      const std::uint64_t got = events[i]["downloaded"];
      EXPECT_GE(got, last) << "bytes fetched never go back";
      last = got;
    }
    EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
    EXPECT_EQ(events.back()["phase"], "ready");
    // Every byte fetched counts: the delta's (when it came) and then the whole package.
    const std::uint64_t delta_bytes =
        c.delta_requests && fs::exists(delta_) ? fs::file_size(delta_) : 0;
    // For the truncated delta this is 100 bytes plus the full package. With the 404 the file no
    // longer exists, and with the edited bundle it was never requested, so both count 0 for the
    // delta.
    EXPECT_EQ(last, delta_bytes + fs::file_size(full_));
    EXPECT_EQ(events[events.size() - 3]["total"], delta_bytes + fs::file_size(full_));

    // A later install from 0.1.0 (a restored backup, say) takes the full package at once.
    install_old();
    write_text(delta_, signed_delta_);
    publish(good_comment());
    // In this case the restored bundle would match the delta again, and the second install could
    // rightly use it, so the counts below would not hold.
    if (c.delta_requests == 0) continue;  // never tried: its record stays empty
    auto again = check_and_install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(requests_of("/pkg/Quillory.delta") - deltas_before, c.delta_requests)
        << "tried once only";
    EXPECT_EQ(requests_of("/pkg/Quillory.tar.gz") - fulls_before, 2);
  }
}

TEST_F(DeltaInstallTest, WhenTheFullPackageFailsTooTheOldBundleStaysIntact) {
  publish(good_comment());
  std::string bad = signed_delta_;
  bad[bad.size() / 2] ^= 0x55;
  write_text(delta_, bad);
  // Must follow publish(), which has to read the package to sign it. From here on the server has
  // nothing to serve at that address.
  fs::remove(full_);
  const TreeHash old = hash_of(bundle_);
  auto out = check_and_install();
  ASSERT_FALSE(out);
  // The user sees the message for a failed download of the package; the delta's own failure is not
  // reported.
  EXPECT_EQ(out.error(), "下载更新包失败，请检查网络后重试。");
  EXPECT_EQ(hash_of(bundle_), old);
  EXPECT_EQ(requests_of("/pkg/Quillory.delta"), 1);
  // The install's private folder must be gone too, since nothing was swapped and no previous
  // bundle needs keeping.
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Quillory"});
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["phase"], "error");
  // The failed delta must not raise an error event of its own: there is one error, and it comes
  // last.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["phase"], "downloading");
  // The pending update outlives the failed install.
  EXPECT_TRUE(updater_.pending_update.get());
}

TEST_F(DeltaInstallTest, NoDeltaForABundleTheUserCannotReplace) {
  publish(good_comment());
  // With the bundle reported as not writable, the install has to go through the elevated launcher.
  // The stub stands in for it and returns a failing status without running anything.
  env_.can_write = [](const fs::path&) { return false; };
  env_.launcher = [](const std::vector<std::string>&) -> Expected<int, int> { return 126; };
  auto out = check_and_install();
  EXPECT_FALSE(out);
  EXPECT_EQ(requests_of("/pkg/Quillory.delta"), 0);
  // A delta that was passed over must not be recorded as tried, or a later install that could use
  // it would skip it.
  EXPECT_FALSE(delta_tried(dir_ / "data", server_.url("/pkg/Quillory.delta")));
}

}  // namespace
}  // namespace quillory::updates
