// Staged rollout: the install's bucket, which checks are offered a release, the terms read from
// the manifest and the signature, the kept install id, and whole checks against a served release.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <thread>

#include "lib/updates/manifest.h"
#include "lib/updates/rollout.h"
#include "served_release.h"

namespace quillory::updates {
namespace {

using namespace fixtures;
using platform::Json;

// Tests how a release is shared out in stages, first as plain functions and then through whole
// checks and installs. An install id and a version give a bucket, the manifest's members and the
// signature's comment give the release terms, and release_offered compares the two. Shares are
// counted in hundredths of a per cent, so 10000 means everyone. The last fixture publishes to a
// local server and looks at the status, the pending update and the installed version, which must
// agree with the rules tested above. v() dereferences the parse result unchecked, so it takes only
// valid versions.
SemVer v(std::string_view text) {
  return *parse_release_version(text);
}

TEST(RolloutBucketTest, StableAcrossRunsAndSpreadEvenly) {
  // Pinned: a new hash would move every install to another bucket between releases.
  EXPECT_EQ(rollout_bucket("00000000000000000000000000000000", v("0.2.0")),
            rollout_bucket("00000000000000000000000000000000", v("v0.2.0")));
  const std::uint32_t pinned = rollout_bucket("0123456789abcdef0123456789abcdef", v("1.0.0"));
  // The number comes from the hash itself. If it changes, installs in the middle of a rollout
  // would change places, so it must not simply be updated to make the test pass.
  EXPECT_EQ(pinned, 956u);
  // Ten thousand ids: each decile of the buckets holds about a tenth, and a new version deals
  // the installs out again (the same installs are not always first).
  std::array<int, 10> deciles{};
  int moved = 0;
  for (int i = 0; i < 10000; ++i) {
    // 32 hex digits and the terminating zero.
    char id[33];
    // The unsigned product wraps at 32 bits, and since the multiplier is odd, no two values of i
    // give the same id. %032x pads it to the length of a real id.
    std::snprintf(id, sizeof id, "%032x", i * 2654435761u);
    const auto bucket = rollout_bucket(id, v("0.2.0"));
    // Must come before the array access: it is an ASSERT so that a bucket out of range ends the
    // test instead of indexing past the ten deciles.
    ASSERT_LT(bucket, kRolloutBuckets);
    ++deciles[bucket / 1000];
    // Dealing again at random leaves about one install in ten in its old decile, so about 9000 of
    // 10000 should move; 8000 leaves room below that.
    if (bucket / 1000 != rollout_bucket(id, v("0.2.1")) / 1000) ++moved;
  }
  // 1000 per decile is the even share. Ids and hash are fixed, so the counts are the same in each
  // run and the 10 per cent margin can't fail by chance.
  for (int count : deciles) {
    EXPECT_GT(count, 900);
    EXPECT_LT(count, 1100);
  }
  EXPECT_GT(moved, 8000);
}

TEST(RolloutBucketTest, WhoIsOffered) {
  // share is in hundredths of a per cent: 5000 is 50 per cent.
  auto terms = [](std::uint32_t share, bool critical = false) {
    ReleaseTerms t;
    t.rollout = share;
    t.critical = critical;
    return t;
  };
  struct Case {
    const char* name;
    ReleaseTerms terms;
    bool manual;
    // Empty stands for an install that could keep no id. It is then offered only full, critical or
    // manually checked releases.
    std::optional<std::uint32_t> bucket;
    bool offered;
  };
  // A bucket is inside when it is below the share: with 5000, bucket 4999 is offered and 5000 is
  // not. A manual check or a critical release skips the comparison, which is why share 0 still
  // reaches them.
  const Case cases[] = {
      {"no rollout member: everyone", ReleaseTerms{}, false, std::nullopt, true},
      {"100: everyone, even without an id", terms(10000), false, std::nullopt, true},
      {"0: paused for background checks", terms(0), false, 0, false},
      {"0: a manual check still sees it", terms(0), true, 0, true},
      {"0 but critical: everyone", terms(0, true), false, 9999, true},
      {"50: the last bucket inside", terms(5000), false, 4999, true},
      {"50: the first bucket outside", terms(5000), false, 5000, false},
      {"99.99: the last bucket waits", terms(9999), false, 9999, false},
      {"no id kept: only at 100", terms(9999), false, std::nullopt, false},
      {"no id kept, manual", terms(1), true, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_offered(c.terms, c.manual, c.bucket), c.offered) << c.name;
}

TEST(RolloutTermsTest, ManifestMembersAndTheSignedComment) {
  auto members = [](const char* json) { return read_rollout_members(Json::parse(json)); };
  struct Case {
    const char* name;
    const char* top;
    const char* entry;
    const char* comment;
    // Per cent times 100, so 12.5 becomes 1250. A member that is present but not a number from 0
    // to 100 becomes 0, which holds the release back rather than giving it to everyone; null
    // counts as absent.
    std::uint32_t rollout;
    // True only through the signed comment. The same member in the manifest has no effect, and the
    // comment is split into whole entries, so "uncritical:true" does not match.
    bool critical;
    std::optional<std::string> minimum;
    // Set when a minimum is present but can't be read as a version. It is kept apart from "no
    // minimum", because the two have opposite effects on deltas.
    bool unreadable;
  };
  const Case cases[] = {
      {"none: as before", "{}", "{}", "version:0.2.0", 10000, false, std::nullopt, false},
      {"top-level share", R"({"rollout":10})", "{}", "", 1000, false, std::nullopt, false},
      {"entry wins", R"({"rollout":10})", R"({"rollout":0})", "", 0, false, std::nullopt, false},
      {"fraction", R"({"rollout":12.5})", "{}", "", 1250, false, std::nullopt, false},
      {"null is absent", R"({"rollout":null})", "{}", "", 10000, false, std::nullopt, false},
      {"text holds back", R"({"rollout":"50%"})", "{}", "", 0, false, std::nullopt, false},
      {"above 100 holds back", R"({"rollout":150})", "{}", "", 0, false, std::nullopt, false},
      {"negative holds back", R"({"rollout":-1})", "{}", "", 0, false, std::nullopt, false},
      {"true holds back", R"({"rollout":true})", "{}", "", 0, false, std::nullopt, false},
      {"critical unsigned", R"({"critical":true})", "{}", "version:0.2.0", 10000, false,
       std::nullopt, false},
      {"critical signed", "{}", "{}", "version:0.2.0\tcritical:true", 10000, true, std::nullopt,
       false},
      {"critical signed as 1", "{}", "{}", "critical:1", 10000, true, std::nullopt, false},
      {"critical signed false", R"({"critical":true})", "{}", "critical:false", 10000, false,
       std::nullopt, false},
      {"not a whole entry", "{}", "{}", "uncritical:true\tnotcritical:1", 10000, false,
       std::nullopt, false},
      {"minimum listed", R"({"minimum_version":"v0.1.5"})", "{}", "", 10000, false, "0.1.5", false},
      {"entry minimum wins over top", R"({"minimum_version":"0.1.9"})",
       R"({"minimum_version":"0.1.2"})", "", 10000, false, "0.1.2", false},
      {"signed minimum higher", R"({"minimum_version":"0.1.5"})", "{}",
       "version:0.2.0\tminimum_version:0.1.8", 10000, false, "0.1.8", false},
      {"listed minimum higher", R"({"minimum_version":"0.2.0"})", "{}", "minimum_version:0.1.0",
       10000, false, "0.2.0", false},
      {"minimum not a version", R"({"minimum_version":"soon"})", "{}", "", 10000, false,
       std::nullopt, true},
      {"minimum not a text", R"({"minimum_version":2})", "{}", "", 10000, false, std::nullopt,
       true},
      {"signed minimum not a version", "{}", "{}", "minimum_version:", 10000, false, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    // The entry's members go before the top level's, and then the comment is weighed in: of a
    // listed and a signed minimum the higher one counts, so 0.1.5 listed and 0.1.8 signed give
    // 0.1.8.
    const ReleaseTerms t = release_terms(members(c.top), members(c.entry), c.comment);
    EXPECT_EQ(t.rollout, c.rollout) << c.name;
    EXPECT_EQ(t.critical, c.critical) << c.name;
    // Compared as text in normal form, so "v0.1.5" in the manifest is expected as "0.1.5".
    EXPECT_EQ(t.minimum_version ? std::optional(to_string(*t.minimum_version)) : std::nullopt,
              c.minimum)
        << c.name;
    EXPECT_EQ(t.minimum_unreadable, c.unreadable) << c.name;
  }
}

TEST(RolloutTermsTest, ParsedManifestCarriesTheMembers) {
  // The entry is filed under this machine's own first platform key, so that select_entry finds it
  // wherever the test runs.
  auto manifest = parse_manifest(R"({"version":"0.2.0","rollout":20,"minimum_version":"0.1.1",
      "platforms":{")" + platform_keys().front() +
                                 R"(":{"url":"https://h/p","signature":"s",
      "rollout":5,"critical":true}}})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->rollout.rollout, 2000u);
  EXPECT_EQ(manifest->rollout.minimum_version, "0.1.1");
  auto entry = select_entry(*manifest, platform_keys());
  ASSERT_TRUE(entry);
  // The entry carries only its own members: 5 per cent is 500, and the top level's minimum is not
  // copied in. critical is read here as written, though unsigned; release_terms is the step that
  // drops it.
  EXPECT_EQ(entry->rollout, (RolloutMembers{500u, true, std::nullopt}));
  // Without platforms the top level's members are the only ones.
  auto plain = parse_manifest(R"({"version":"0.2.0","url":"https://h/p","signature":"s"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rollout, RolloutMembers{});
  // No members at all must come out as the default terms, so manifests without a rollout behave as
  // a full release.
  EXPECT_EQ(release_terms(plain->rollout, plain->fallback->rollout, ""), ReleaseTerms{});
}

TEST(RolloutTermsTest, DeltaOnlyFromTheMinimumOn) {
  auto with_minimum = [](std::optional<std::string> minimum, bool unreadable = false) {
    ReleaseTerms t;
    if (minimum) t.minimum_version = v(*minimum);
    t.minimum_unreadable = unreadable;
    return t;
  };
  struct Case {
    const char* running;
    ReleaseTerms terms;
    bool allowed;
  };
  // A delta needs a running version equal to or above the minimum. Versions compare by number, so
  // 0.9.0 is below 0.10.0, and a pre-release such as 0.1.0-beta.2 is below 0.1.0. An unreadable
  // minimum rules deltas out even though no version is known.
  const Case cases[] = {
      {"0.1.0", with_minimum(std::nullopt), true},
      {"0.1.0", with_minimum("0.1.0"), true},
      {"0.1.0", with_minimum("0.0.9"), true},
      {"0.1.0", with_minimum("0.1.1"), false},
      {"0.1.0-beta.2", with_minimum("0.1.0"), false},
      {"0.9.0", with_minimum("0.10.0"), false},
      {"0.1.0", with_minimum(std::nullopt, true), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(delta_allowed(v(c.running), c.terms), c.allowed)
        << c.running << " minimum "
        << (c.terms.minimum_version ? to_string(*c.terms.minimum_version) : "-");
}

TEST(InstallIdTest, MadeOnceAndKeptAcrossStarts) {
  TempDir dir;
  const fs::path data = dir / "nested" / "Quillory";
  auto first = install_id(data);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text(data / "install-id"), *first + "\n");
  // The folder, parents included, is made on first use and is open to its owner alone (0700).
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  // A later start reads the same id; nothing else is left in the folder.
  auto again = install_id(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // One entry, the id file: writing it must leave no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  // Another install has its own.
  auto other = install_id(dir / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(InstallIdTest, DamagedIdIsReplacedAndFirstUsesAgree) {
  TempDir dir;
  // Empty, not hex, and 31 digits instead of 32: each must be replaced by a new id that is also
  // written back.
  for (const char* damaged : {"", "xyz\n", "0123456789abcdef0123456789abcde\n"}) {
    write_text(dir / "install-id", damaged);
    auto id = install_id(dir.path());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(read_text(dir / "install-id"), *id + "\n") << damaged;
  }
  TempDir fresh;
  // Sized before the threads start, so each can write through a reference to its own element
  // without a lock.
  std::vector<std::string> ids(8);
  {
    // The jthreads join when this block closes, so the ids are read only after all the writes are
    // done.
    std::vector<std::jthread> threads;
    for (auto& id : ids)
      threads.emplace_back([&] {
        auto got = install_id(fresh.path());
        id = got ? *got : "error: " + got.error();
      });
  }
  // Whichever thread wins, the others must return its id and not their own. The file check below
  // also rules out eight equal error texts.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_EQ(read_text(fresh / "install-id"), ids[0] + "\n");
}

TEST(InstallIdTest, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  write_text(dir / "file", "");
  // A regular file stands where a parent folder would be needed, so creating the folder has to
  // fail and no id is returned.
  EXPECT_FALSE(install_id(dir / "file" / "Quillory"));
}

class RolloutCheckTest : public ServedRelease {
 protected:
  // This install's bucket for 0.2.0, making its id.
  std::uint32_t own_bucket() {
    // Uses the data folder the checks use, so the id made here is the one a later check reads.
    auto id = install_id(data_dir_);
    EXPECT_TRUE(id);
    return rollout_bucket(id ? *id : "", v("0.2.0"));
  }
};

TEST_F(RolloutCheckTest, AManifestWithoutMembersOffersAsBeforeAndKeepsNoId) {
  publish();
  EXPECT_EQ(status_of(check(false)), "available");
  EXPECT_FALSE(fs::exists(data_dir_ / "install-id")) << "no id is made when none is needed";
  // A share of 100 is decided without a bucket, so this case must not create an id either.
  publish({{"rollout", 100}});
  EXPECT_EQ(status_of(check(false)), "available");
  EXPECT_FALSE(fs::exists(data_dir_ / "install-id"));
}

TEST_F(RolloutCheckTest, BackgroundChecksFollowTheShareAtTheBucketsEdge) {
  const std::uint32_t bucket = own_bucket();
  // Shares in per cent just above and just at this install's bucket.
  const double inside = (bucket + 1) / 100.0, outside = bucket / 100.0;
  publish({{"rollout", outside}});
  EXPECT_EQ(status_of(check(false)), "up-to-date");
  EXPECT_FALSE(updater_.pending_update.get());
  EXPECT_TRUE(app_.dialogs().empty());
  publish({{"rollout", inside}});
  EXPECT_EQ(status_of(check(false)), "available");
  // A later start (a new state) keeps the same id, so the same answer.
  UpdaterState restarted;
  // Only the in-memory state is new; the id on disk is what keeps the answer the same.
  EXPECT_EQ(status_of(check_update(app_, restarted, config_path_, false, env_)), "available");
  EXPECT_EQ(own_bucket(), bucket);
}

TEST_F(RolloutCheckTest, PausedReleaseReachesManualAndCriticalChecks) {
  struct Case {
    const char* name;
    Json top;
    std::string comment;
    bool manual;
    const char* status;
  };
  const Case cases[] = {
      {"paused, background", {{"rollout", 0}}, "version:0.2.0", false, "up-to-date"},
      {"paused, manual", {{"rollout", 0}}, "version:0.2.0", true, "available"},
      {"paused, signed critical",
       {{"rollout", 0}},
       "version:0.2.0\tcritical:true",
       false,
       "available"},
      {"paused, critical only in the manifest",
       {{"rollout", 0}, {"critical", true}},
       "version:0.2.0",
       false,
       "up-to-date"},
      {"unreadable share, background", {{"rollout", "all"}}, "version:0.2.0", false, "up-to-date"},
  };
  for (const auto& c : cases) {
    publish(c.top, c.comment);
    // A held check leaves an earlier find in place, so without this reset an "available" case
    // would leak into the next "up-to-date" one.
    updater_.pending_update.set(std::nullopt);
    auto out = check(c.manual);
    EXPECT_EQ(status_of(out), c.status) << c.name;
    EXPECT_EQ(updater_.pending_update.get().has_value(), std::string(c.status) == "available")
        << c.name;
  }
  EXPECT_TRUE(app_.dialogs().empty()) << "a held release shows nothing";
}

TEST_F(RolloutCheckTest, HeldBackgroundCheckKeepsWhatAManualCheckFound) {
  publish({{"rollout", 0}});
  ASSERT_EQ(status_of(check(true)), "available");
  EXPECT_EQ(status_of(check(false)), "up-to-date");
  ASSERT_TRUE(updater_.pending_update.get());
  // The share decides only who is told. An update already found by hand can be installed although
  // the background check in between answered "up-to-date".
  auto out = install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(installed_version(), "0.2.0");
}

TEST_F(RolloutCheckTest, TheMinimumVersionReachesTheInstall) {
  publish({{"minimum_version", "0.1.5"}}, "version:0.2.0\tminimum_version:0.1.8");
  ASSERT_EQ(status_of(check(false)), "available");
  auto pending = updater_.pending_update.get();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->terms.minimum_version);
  EXPECT_EQ(to_string(*pending->terms.minimum_version), "0.1.8");
  // The running version is below the signed 0.1.8, so a delta is ruled out. The install below
  // still succeeds: the minimum limits how the update is fetched, not whether it is.
  EXPECT_FALSE(delta_allowed(config::app_version(), pending->terms));
  auto out = install();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(installed_version(), "0.2.0");
}

// Writing "critical" into a genuine signature's trusted comment gets the offer, never the install.
TEST_F(RolloutCheckTest, AForgedCriticalEntryNeverInstalls) {
  publish({{"rollout", 0}});
  // Base64 text is longer than what it encodes, so its size is enough for the decoded bytes; the
  // real length cuts the string afterwards.
  std::string file(signature_.size(), '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                              signature_.data(), signature_.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  const std::string comment = "trusted comment: version:0.2.0";
  const auto at = file.find(comment);
  ASSERT_NE(at, std::string::npos);
  // The tab makes this a separate entry. The signature bytes stay as they were, so they no longer
  // match the comment they cover.
  file.insert(at + comment.size(), "\tcritical:true");
  Json manifest = Json::parse(*read_text(www_ / "latest.json"));
  manifest["platforms"][platform_keys().front()]["signature"] = base64(file);
  write_text(www_ / "latest.json", manifest.dump());

  // The check reads the comment before the package is verified, so the changed entry does lift the
  // pause. The install verifies the signature over the comment and stops there.
  EXPECT_EQ(status_of(check(false)), "available");
  auto out = install();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "更新包签名校验失败，已取消安装。");
  // The refusal has to come before anything is swapped, so the old version is still in place.
  EXPECT_EQ(installed_version(), "0.1.0");
}

}  // namespace
}  // namespace quillory::updates
