// Unpacking packages (hostile ones too) and swapping a real bundle folder in a temp folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "fixtures.h"
#include "lib/updates/elevation.h"
#include "lib/updates/failure.h"
#include "lib/updates/install.h"
#include "lib/updates/recovery.h"
#include "lib/updates/unpack.h"

namespace quillory::updates {
namespace {

using namespace fixtures;
using Kind = Entry::Kind;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each case is packed into a real gzip tar file and must be refused as a whole. A case may hold
// harmless entries before the bad one, so a refusal is expected even when unpacking has already
// begun.
TEST(UnpackTest, HostileArchivesAreRefusedAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {{"Quillory/", Kind::folder}, {"Quillory/../../escaped", Kind::file, "x"}}},
      {"absolute", {{"Quillory/", Kind::folder}, {"/tmp/escaped", Kind::file, "x"}}},
      {"link out then a file through it",
       {{"Quillory/", Kind::folder},
        {"Quillory/out", Kind::symlink, "../.."},
        {"Quillory/out/escaped", Kind::file, "x"}}},
      {"absolute link", {{"Quillory/", Kind::folder}, {"Quillory/out", Kind::symlink, "/tmp"}}},
      {"file through a link inside",
       {{"Quillory/", Kind::folder},
        {"Quillory/res/", Kind::folder},
        {"Quillory/alias", Kind::symlink, "res"},
        {"Quillory/alias/escaped", Kind::file, "x"}}},
      {"hard link",
       {{"Quillory/", Kind::folder},
        {"Quillory/a", Kind::file, "x"},
        {"Quillory/b", Kind::hardlink, "Quillory/a"}}},
      {"fifo", {{"Quillory/", Kind::folder}, {"Quillory/pipe", Kind::fifo}}},
      {"device", {{"Quillory/", Kind::folder}, {"Quillory/null", Kind::device}}},
      {"two top folders",
       {{"Quillory/", Kind::folder}, {"Quillory/a", Kind::file, "x"}, {"Other/b", Kind::file}}},
      {"top is a file", {{"Quillory", Kind::file, "x"}}},
      {"climbing top", {{"Quillory/../escaped", Kind::file, "x"}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The output folder sits at a/b/out so that an escape by two levels still lands in this test's
    // temp folder, where it can be seen. With the top folder dropped, Quillory/../../escaped
    // becomes a/b/out/../../escaped, which is a/escaped.
    const fs::path inner = dir / "a" / "b";
    fs::create_directories(inner);
    write_package(inner / "p.tar.gz", c.entries);
    auto result = unpack_bundle(inner / "p.tar.gz", inner / "out");
    ASSERT_FALSE(result) << c.name;
    // The kind separates a readable archive with forbidden content (other) from a file that is no
    // archive at all, which NotAnArchiveIsNotInstallable expects to be not_installed.
    EXPECT_EQ(result.error().kind, FailureKind::other) << c.name << ": " << result.error().detail;
    EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "a" / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped")) << c.name;
  }
}

// Unpacks a well-formed package and checks that paths lose the leading Quillory/, that the
// relative link survives as a link, and which permission bits are kept.
TEST(UnpackTest, BundleUnpacksWithoutItsTopFolder) {
  TempDir dir;
  auto entries = bundle_entries("0.2.0");
  // The folder comes before the file inside it and has no write bit. If mode 0555 were put on the
  // disk as it stands, a user other than root could not create bin/tool afterwards, nor delete it
  // later.
  entries.push_back({"Quillory/bin/", Kind::folder, "", 0555});
  entries.push_back({"Quillory/bin/tool", Kind::file, "t", 04755});
  write_package(dir / "p.tar.gz", entries);
  ASSERT_TRUE(unpack_bundle(dir / "p.tar.gz", dir / "out"));
  EXPECT_EQ(read_text(dir / "out/resources/version.txt"), "0.2.0");
  EXPECT_EQ(fs::read_symlink(dir / "out/lib"), "resources");
  const auto tool = fs::status(dir / "out/bin/tool").permissions();
  // fs::perms covers the set-id bits as well, so a tool that kept its packaged mode would compare
  // as 04755 and fail here.
  EXPECT_EQ(tool, fs::perms(0755)) << "set-id bits are dropped";
  EXPECT_EQ(fs::status(dir / "out/quillory").permissions(), fs::perms(0755));
  // A read-only folder of the package stays removable by its owner.
  EXPECT_EQ(fs::status(dir / "out/bin").permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

// Text under a .tar.gz name stands for a download that returned a web page instead of the package.
TEST(UnpackTest, NotAnArchiveIsNotInstallable) {
  TempDir dir;
  write_text(dir / "p.tar.gz", "<html>surprise</html>");
  auto result = unpack_bundle(dir / "p.tar.gz", dir / "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::not_installed);
}

// Gives each test its own temp folder with bundle 0.1.0 installed in apps/Quillory and a package
// of 0.2.0. The two version numbers are how the tests tell which tree is in place after an
// install, a failure or a recovery.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    write_package(package_, bundle_entries("0.2.0"));
  }
  // Dereferences the optional without a check, so call it only while the bundle is in place with
  // its version file.
  std::string installed_version() const { return *read_text(bundle_ / "resources/version.txt"); }

  // Must stay declared before package_, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempDir dir_;
  fs::path bundle_;
  // Lies beside apps and not in it, so a listing of apps shows nothing but the bundle and what an
  // install left there.
  fs::path package_ = dir_ / "package.tar.gz";
};

// The package of SetUp carries no .env, so the file found after the swap can only have come from
// the old bundle.
TEST_F(InstallTest, SwapsTheBundleAndLeavesNothingBeside) {
  write_text(bundle_ / "resources/workbench/.env", "APIMART_API_KEY=sk-old\n");
  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_TRUE(is_installed_bundle(bundle_));
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "APIMART_API_KEY=sk-old\n");
  EXPECT_EQ(names_in(dir_ / "apps"), std::vector<std::string>{"Quillory"});
}

TEST_F(InstallTest, TheUsersEnvWinsOverAPackagedOne) {
  const fs::path env = bundle_ / "resources/workbench/.env";
  // Replaces the package of SetUp with one that holds its own .env (NEW=1), so the content found
  // afterwards tells which side won.
  write_package(package_, bundle_entries("0.2.0", /*with_env=*/true));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> expected;
  } cases[] = {
      {"the user's file", [&] { write_text(env, "APIMART_API_KEY=sk-mine\n"); },
       "APIMART_API_KEY=sk-mine\n"},
      {"none of the user's: the packaged one stays", [] {}, "NEW=1\n"},
      // A link is never followed: an elevated install would copy any file it points at.
      {"a link to another file",
       [&] {
         write_text(dir_ / "secret", "SECRET\n");
         fs::create_symlink(dir_ / "secret", env);
       },
       "NEW=1\n"},
      {"a link on the way to it",
       [&] {
         // Here .env itself is an ordinary file and its parent folder is the link. A check of the
         // last path component alone would miss it and copy SECRET into the new bundle.
         write_text(dir_ / "outside/.env", "SECRET\n");
         fs::remove_all(bundle_ / "resources/workbench");
         fs::create_directory_symlink(dir_ / "outside", bundle_ / "resources/workbench");
       },
       "NEW=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left version 0.2.0 and its .env behind, and make_bundle only writes its own
    // files. Without the removal, the case with no user file would find an old one.
    fs::remove_all(bundle_);
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    c.arrange();
    ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
    EXPECT_EQ(installed_version(), "0.2.0");
    // Checked apart from the content, because reading goes through a link and would not show that
    // one is still there.
    EXPECT_FALSE(fs::is_symlink(env));
    EXPECT_EQ(read_text(env), c.expected);
  }
}

// Gives the old bundle to another user and group, installs as root, and expects each entry of the
// new tree to have that owner, though root unpacked it.
TEST_F(InstallTest, NewTreeTakesTheOldBundlesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  for (const auto& e : fs::recursive_directory_iterator(bundle_))
    ASSERT_EQ(::lchown(e.path().c_str(), kUser, kGroup), 0);
  // The recursive iterator yields what is inside the folder but not the folder itself, so the
  // bundle's own owner is set separately.
  ASSERT_EQ(::lchown(bundle_.c_str(), kUser, kGroup), 0);
  write_text(bundle_ / "resources/workbench/.env", "K=1\n");
  // The file was written by root after the loop above, so it needs its own change of owner.
  ASSERT_EQ(::lchown((bundle_ / "resources/workbench/.env").c_str(), kUser, kGroup), 0);
  // A link in the package pointing at a file we own must not hand that file over.
  write_text(dir_ / "outside", "x");
  auto entries = bundle_entries("0.2.0");
  entries.push_back({"Quillory/resources/local", Kind::symlink, "version.txt"});
  write_package(package_, entries);

  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  struct stat st {};
  ASSERT_EQ(::lstat(bundle_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  int checked = 0;
  // The iterator does not descend through folder links, and lstat reads the link itself, so the
  // owner of lib is checked and not that of resources.
  for (const auto& e : fs::recursive_directory_iterator(bundle_)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path();
    EXPECT_EQ(st.st_gid, kGroup) << e.path();
    ++checked;
  }
  // Keeps the loop from passing on a nearly empty tree. The package gives eight entries below the
  // top folder, counting the added link, and the kept .env makes nine.
  EXPECT_GT(checked, 5);
  ASSERT_EQ(::lstat((dir_ / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "files outside the tree keep their owner";
}

// Both ways of swapping can meet a volume border: the exchange reports EXDEV itself, or it is
// unsupported (EINVAL) and the plain rename used instead reports EXDEV. Both must end in the same
// sentence for the user, with the old bundle in place and no staging folder left.
TEST_F(InstallTest, CrossVolumeMovesGiveTheirSentence) {
  struct Case {
    const char* name;
    int exchange_error;
  } cases[] = {{"swap across volumes", EXDEV}, {"move across volumes", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapOps ops = default_swap_ops();
    ops.exchange = [&](const fs::path&, const fs::path&) { return c.exchange_error; };
    ops.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
    auto result = install_bundle(package_, bundle_, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(format_updater_error(result.error()),
              "当前应用所在磁盘无法原地更新，请将应用移动到当前用户可写入的文件夹后再试。");
    EXPECT_EQ(installed_version(), "0.1.0");
    EXPECT_EQ(names_in(dir_ / "apps"), std::vector<std::string>{"Quillory"});
  }
}

// The moves fail after the old bundle went aside and cannot be undone: nothing is deleted, and
// the next install or start puts the old bundle back.
TEST_F(InstallTest, FailedRestoreKeepsEveryCopyUntilTheNextStart) {
  write_text(bundle_ / "resources/workbench/.env", "APIMART_API_KEY=sk-mine\n");
  int renames = 0;
  SwapOps ops = default_swap_ops();
  const auto real = default_swap_ops();
  // EINVAL means that the exchange is not supported, which makes the install fall back to two
  // renames: old bundle aside, then new tree into place.
  ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  ops.rename = [&](const fs::path& a, const fs::path& b) {
    // Rename 1 really moves the old bundle into the staging folder. Rename 2, which should put the
    // new tree in place, and the attempt to undo rename 1 both get EIO.
    return ++renames == 1 ? real.rename(a, b) : EIO;
  };
  auto result = install_bundle(package_, bundle_, ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::restore_failed);
  EXPECT_FALSE(fs::exists(bundle_));
  const auto left = names_in(dir_ / "apps");
  ASSERT_EQ(left.size(), 1u);
  // The staging folder's name is not known in advance, so it is taken from the listing, which the
  // assertion above has limited to one entry.
  const fs::path staging = dir_ / "apps" / left[0];
  EXPECT_TRUE(left[0].starts_with(".quillory-update."));
  EXPECT_EQ(read_text(staging / "old/resources/version.txt"), "0.1.0");
  EXPECT_EQ(read_text(staging / "old/resources/workbench/.env"), "APIMART_API_KEY=sk-mine\n");
  EXPECT_EQ(read_text(staging / "new/resources/version.txt"), "0.2.0");

  // Started from the stranded copy (the only one a user can still find).
  recover_at_start(staging / "old/quillory");
  // Both copies were in the staging folder; recovery must choose the old one, since the install of
  // 0.2.0 never completed.
  EXPECT_EQ(installed_version(), "0.1.0");
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "APIMART_API_KEY=sk-mine\n");
  EXPECT_EQ(names_in(dir_ / "apps"), std::vector<std::string>{"Quillory"});
}

// Builds the folders that a killed install leaves at different moments and runs the recovery on
// them. With a bundle in place the staging folder is just cleared. Without one, the old copy goes
// back before the new one is considered, but only if the target file gives a plain name; otherwise
// everything is kept.
TEST_F(InstallTest, RecoveryOfInstallsThatWereKilled) {
  const fs::path apps = dir_ / "apps";
  auto staging_with = [&](const std::string& name, bool old_copy, bool new_copy,
                          std::optional<std::string> target) {
    const fs::path s = apps / name;
    fs::create_directories(s);
    if (target) write_text(s / "target", *target);
    // make_bundle creates a folder named Quillory, so each copy is renamed at once. That frees the
    // name for the second copy in the same staging folder.
    if (old_copy) fs::rename(make_bundle(s, "0.1.0"), s / "old");
    if (new_copy) fs::rename(make_bundle(s, "0.2.0"), s / "new");
    return s;
  };
  struct Case {
    const char* name;
    bool bundle_present, old_copy, new_copy;
    std::optional<std::string> target;
    const char* version_after;  // the bundle's version afterwards; null: no bundle
    bool staging_kept;
  } cases[] = {
      {"killed while unpacking", true, false, true, "Quillory", "0.1.0", false},
      {"killed before naming the target", true, false, false, std::nullopt, "0.1.0", false},
      {"killed after the swap, before the clean-up", true, true, false, "Quillory", "0.1.0", false},
      {"killed between the two moves", false, true, true, "Quillory", "0.1.0", false},
      {"only the new copy left", false, false, true, "Quillory", "0.2.0", false},
      {"stranded, target name unknown: kept", false, true, true, std::nullopt, nullptr, true},
      {"target that climbs out: kept", false, true, false, "../Quillory", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    if (c.bundle_present) bundle_ = make_bundle(apps, "0.1.0");
    const fs::path s = staging_with(".quillory-update.Ab12Cd", c.old_copy, c.new_copy, c.target);
    recover_interrupted_installs(apps);
    if (c.version_after) {
      EXPECT_EQ(read_text(apps / "Quillory/resources/version.txt"), c.version_after);
    } else {
      EXPECT_FALSE(fs::exists(apps / "Quillory"));
    }
    EXPECT_EQ(fs::exists(s), c.staging_kept);
    // Here a target of ../Quillory would end up if it were joined to apps unchecked.
    EXPECT_FALSE(fs::exists(dir_ / "Quillory"));
  }

  // A running install holds its folder's lock: left alone.
  fs::remove_all(apps);
  bundle_ = make_bundle(apps, "0.1.0");
  const fs::path busy = staging_with(".quillory-update.Busy01", false, true, "Quillory");
  const int lock = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  // An flock lock belongs to the open file description, so this one conflicts with a lock taken
  // through another open of the folder, even in the same process. It has to be held until the
  // recovery has returned.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  recover_interrupted_installs(apps);
  // Without the lock this is the state of "killed while unpacking", where the staging folder is
  // removed.
  EXPECT_TRUE(fs::exists(busy / "new"));
  ::close(lock);
  fs::remove_all(busy);
  // Another user's folder (one that user could fill with links) is not ours to sort out.
  if (::geteuid() == 0) {
    fs::remove_all(apps / "Quillory");
    const fs::path planted = staging_with(".quillory-update.Plant1", true, false, "Quillory");
    // Only the staging folder itself changes owner. Its content is a restorable old copy with a
    // valid target and no bundle is present, so the owner alone must stop the recovery.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    recover_interrupted_installs(apps);
    EXPECT_FALSE(fs::exists(apps / "Quillory"));
    EXPECT_TRUE(fs::exists(planted / "old"));
    fs::remove_all(planted);
    bundle_ = make_bundle(apps, "0.1.0");
  }
  // Other folders of the same parent are never touched, and an install sweeps first.
  write_text(apps / "notes.txt", "mine");
  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  // The sort compares bytes, so the capital Q comes before the small n.
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{"Quillory", "notes.txt"}));
}

// Counts the calls to each swap operation and makes a chosen one fail, to cover each point where a
// swap can break. A failure that could be undone is reported as file_system, one that could not as
// restore_failed, and the version left in place is checked for both.
TEST_F(InstallTest, FailuresMidSwapRestoreOrSayTheyCouldNot) {
  struct Case {
    const char* name;
    int fail_exchange_call;  // 1-based call that fails; 0: none
    bool exchange_unsupported;
    int fail_rename_call;
    // Sync call 2 is the one after the exchange. In the third case exchange 1 works, sync 2 fails
    // and exchange 2, the swap back, fails too, so 0.2.0 stays in place.
    int fail_sync_call;
    FailureKind expected;
    const char* left_version;
  } cases[] = {
      {"exchange refused", 1, false, 0, 0, FailureKind::file_system, "0.1.0"},
      {"sync after exchange fails, swapped back", 0, false, 0, 2, FailureKind::file_system,
       "0.1.0"},
      {"sync fails and the swap back fails", 2, false, 0, 2, FailureKind::restore_failed, "0.2.0"},
      {"no exchange: second move fails, first undone", 0, true, 2, 0, FailureKind::file_system,
       "0.1.0"},
      {"no exchange: second move and undo fail", 0, true, 2, 0, FailureKind::restore_failed,
       "0.1.0"},
      {"no exchange: moves work", 0, true, 0, 0, FailureKind::other, "0.2.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir / "apps", "0.1.0");
    write_package(dir / "p.tar.gz", bundle_entries("0.2.0"));
    int exchanges = 0, renames = 0, syncs = 0;
    // The case's name steers the test: a name ending in "undo fail" makes the later renames fail
    // as well. Rewording it changes what is tested; the name "no exchange: moves work" is matched
    // below in the same way.
    const bool undo_fails = std::string(c.name).ends_with("undo fail");
    SwapOps ops = default_swap_ops();
    auto real = default_swap_ops();
    ops.exchange = [&](const fs::path& a, const fs::path& b) {
      ++exchanges;
      if (c.exchange_unsupported) return EINVAL;
      return exchanges == c.fail_exchange_call ? EIO : real.exchange(a, b);
    };
    ops.rename = [&](const fs::path& a, const fs::path& b) {
      ++renames;
      // With fail_rename_call 2, rename 1 works and rename 2 fails. Rename 3, the undo, succeeds
      // unless undo_fails is set, and that is the only difference between the two cases with a
      // failing second move.
      if (renames == c.fail_rename_call ||
          (undo_fails && renames > c.fail_rename_call && c.fail_rename_call != 0))
        return EIO;
      return real.rename(a, b);
    };
    ops.sync_folder = [&](const fs::path& f) {
      ++syncs;
      return syncs == c.fail_sync_call ? EIO : real.sync_folder(f);
    };
    auto result = install_bundle(dir / "p.tar.gz", bundle, ops);
    if (std::string(c.name) == "no exchange: moves work") {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, c.expected) << c.name;
    }
    if (c.expected == FailureKind::restore_failed) {
      // Every copy stays until the next install or start sorts them out.
      const auto names = names_in(dir / "apps");
      EXPECT_EQ(std::ranges::count_if(
                    names, [](const std::string& n) { return n.starts_with(kStagingPrefix); }),
                1)
          << c.name;
      // Has to run before the checks below: after a failed undo no bundle is in place, and it is
      // this call that brings 0.1.0 back and clears the staging folder.
      recover_interrupted_installs(dir / "apps");
    }
    if (c.left_version) {
      EXPECT_EQ(read_text(bundle / "resources/version.txt"), c.left_version) << c.name;
      // Nothing of the attempt stays beside the bundle.
      EXPECT_EQ(names_in(dir / "apps"), std::vector<std::string>{"Quillory"}) << c.name;
    }
  }
}

// Checks the two sides in turn: first a target folder without its marker file, then a package with
// a proper top folder but no application in it.
TEST_F(InstallTest, RefusesWhatIsNotAnInstalledBundleOrHasNoApplication) {
  fs::remove(bundle_ / ".quillory-bundle");
  auto unmarked = install_bundle(package_, bundle_, default_swap_ops());
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().kind, FailureKind::not_installed);

  // The marker is put back so that the second refusal can only be due to the package.
  write_text(bundle_ / ".quillory-bundle", "");
  write_package(package_, {{"Quillory/", Kind::folder}, {"Quillory/readme", Kind::file, "x"}});
  auto empty = install_bundle(package_, bundle_, default_swap_ops());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, FailureKind::other);
  EXPECT_EQ(installed_version(), "0.1.0");
  EXPECT_EQ(names_in(dir_ / "apps"), std::vector<std::string>{"Quillory"});
}

TEST_F(InstallTest, ReadOnlyParentIsAPermissionFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::permissions(dir_ / "apps", fs::perms(0555));
  auto result = install_bundle(package_, bundle_, default_swap_ops());
  // Write access is given back before the assertions, since a failing ASSERT leaves the test at
  // once and the temp folder could then not be cleared.
  fs::permissions(dir_ / "apps", fs::perms(0755));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::file_system);
  EXPECT_EQ(result.error().os_error, EACCES);
}

// Maps the result of the pkexec run to an outcome. The status is either an exit code or, as the
// error value, the errno of a failed start. pkexec itself uses 126 and 127 when authorization is
// dismissed or not obtained.
TEST(ElevationTest, OutcomesOfThePkexecRun) {
  struct Case {
    Expected<int, int> status;
    std::optional<FailureKind> kind;
    int os_error;
  } cases[] = {
      {0, std::nullopt, 0},
      {126, FailureKind::auth_refused, 0},
      {127, FailureKind::auth_refused, 0},
      {Unexpected<int>(ENOENT), FailureKind::file_system, EACCES},
      {helper_exit_status(Unexpected<UpdateFailure>(fs_failure(EPERM))), FailureKind::file_system,
       EACCES},
      {helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::signature))),
       FailureKind::signature, 0},
      {helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::restore_failed))),
       FailureKind::restore_failed, 0},
      {1, FailureKind::other, 0},
  };
  for (const auto& c : cases) {
    auto outcome = elevated_outcome(c.status);
    ASSERT_EQ(outcome.has_value(), !c.kind);
    if (!c.kind) continue;
    EXPECT_EQ(outcome.error().kind, *c.kind);
    if (c.os_error) {
      EXPECT_EQ(outcome.error().os_error, c.os_error);
    }
  }
}

// The helper must not rely on what its caller passes, so each case changes one thing in an
// otherwise valid call and expects a refusal. The valid call comes last because it replaces the
// bundle that the cases share.
TEST_F(InstallTest, HelperModeRechecksItsArguments) {
  KeyPair keys;
  const std::string sig = keys.sign(package_, "version:0.2.0");
  write_text(dir_ / "package.sig", sig);
  const fs::path exe = bundle_ / "quillory";
  add_updater_module(bundle_);
  // A complete bundle with its own updater module, so that it is refused for not being the
  // executable's bundle and not for a missing part.
  const fs::path other = make_bundle(dir_ / "elsewhere", "0.1.0");
  add_updater_module(other);
  // Run as the helper is: a process of its own, trusting the folders of this test's user.
  auto helper = [&](const std::vector<std::string>& args) {
    return in_child([&] {
      return run_apply_update(args, exe, keys.pubkey(), default_swap_ops(),
                              TrustAnchor{dir_.path(), ::geteuid()});
    });
  };
  auto args = [&](fs::path bundle, std::string version) {
    return std::vector<std::string>{bundle.string(), package_.string(),
                                    (dir_ / "package.sig").string(), std::move(version)};
  };
  // The expected statuses come from the same function that the helper uses, so the test does not
  // fix their numbers. They must differ from 142 (128 + 14), which in_child returns when SIGALRM
  // ends a helper that hangs, for example on reading /dev/zero.
  const int refused = helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::other)));
  const int bad_signature =
      helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::signature)));
  const int file_failure = helper_exit_status(Unexpected<UpdateFailure>(fs_failure(ELOOP)));
  // Properly signed packages of the running version and of an older one.
  auto signed_package = [&](const std::string& version) {
    const fs::path p = dir_ / (version + ".tar.gz");
    write_package(p, bundle_entries(version));
    write_text(dir_ / (version + ".sig"), keys.sign(p, "version:" + version));
    return std::vector<std::string>{bundle_.string(), p.string(),
                                    (dir_ / (version + ".sig")).string(), version};
  };
  // Both links lead to the valid files, so it is the link that is refused and not the content. For
  // the signature this counts as a bad signature, for the package as a file failure.
  fs::create_symlink(package_, dir_ / "link.tar.gz");
  fs::create_symlink(dir_ / "package.sig", dir_ / "link.sig");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"another bundle than the executable's", args(other, "0.2.0"), refused},
      {"relative path", {"Quillory", package_.string(), "s", "0.2.0"}, refused},
      {"missing argument", {bundle_.string(), package_.string()}, refused},
      {"not a version", args(bundle_, "latest"), refused},
      {"another version than signed", args(bundle_, "0.3.0"), bad_signature},
      {"older than the running version", signed_package("0.0.5"), refused},
      {"the running version again", signed_package("0.1.0"), refused},
      {"a signature file without end",
       {bundle_.string(), package_.string(), "/dev/zero", "0.2.0"},
       bad_signature},
      {"a signature through a link",
       {bundle_.string(), package_.string(), (dir_ / "link.sig").string(), "0.2.0"},
       bad_signature},
      {"a package through a link",
       {bundle_.string(), (dir_ / "link.tar.gz").string(), (dir_ / "package.sig").string(),
        "0.2.0"},
       file_failure},
  };
  for (const auto& c : cases) EXPECT_EQ(helper(c.args), c.status) << c.name;
  EXPECT_EQ(installed_version(), "0.1.0");

  // A leading v is accepted: v0.2.0 matches the signed comment version:0.2.0.
  EXPECT_EQ(helper(args(bundle_, "v0.2.0")), 0);
  EXPECT_EQ(installed_version(), "0.2.0");
  // After --apply-update the arguments stand in the order that the helper reads them: bundle,
  // package, signature file, version. A change of order must be made on both sides.
  EXPECT_EQ(
      elevated_command(exe, bundle_, package_, dir_ / "package.sig", "0.2.0"),
      (std::vector<std::string>{"pkexec", exe.string(), "--apply-update", bundle_.string(),
                                package_.string(), (dir_ / "package.sig").string(), "0.2.0"}));
}

}  // namespace
}  // namespace quillory::updates
