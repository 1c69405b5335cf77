// Unpacking packages (hostile ones too) and swapping a real bundle folder in a temp folder.
#include <gtest/gtest.h>

#include <cerrno>

#include "fixtures.h"
#include "lib/updates/install.h"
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
    const fs::path inner = dir / "a" / "b";
    fs::create_directories(inner);
    write_package(inner / "p.tar.gz", c.entries);
    auto result = unpack_bundle(inner / "p.tar.gz", inner / "out");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, FailureKind::other) << c.name << ": " << result.error().detail;
    EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "a" / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped")) << c.name;
  }
}

TEST(UnpackTest, BundleUnpacksWithoutItsTopFolder) {
  TempDir dir;
  auto entries = bundle_entries("0.2.0");
  entries.push_back({"Quillory/bin/", Kind::folder, "", 0555});
  entries.push_back({"Quillory/bin/tool", Kind::file, "t", 04755});
  write_package(dir / "p.tar.gz", entries);
  ASSERT_TRUE(unpack_bundle(dir / "p.tar.gz", dir / "out"));
  EXPECT_EQ(read_text(dir / "out/resources/version.txt"), "0.2.0");
  EXPECT_EQ(fs::read_symlink(dir / "out/lib"), "resources");
  const auto tool = fs::status(dir / "out/bin/tool").permissions();
  EXPECT_EQ(tool, fs::perms(0755)) << "set-id bits are dropped";
  EXPECT_EQ(fs::status(dir / "out/quillory").permissions(), fs::perms(0755));
  // A read-only folder of the package stays removable by its owner.
  EXPECT_EQ(fs::status(dir / "out/bin").permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST(UnpackTest, NotAnArchiveIsNotInstallable) {
  TempDir dir;
  write_text(dir / "p.tar.gz", "<html>surprise</html>");
  auto result = unpack_bundle(dir / "p.tar.gz", dir / "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::not_installed);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = make_bundle(dir_ / "apps", "0.1.0");
    write_package(package_, bundle_entries("0.2.0"));
  }
  std::string installed_version() const { return *read_text(bundle_ / "resources/version.txt"); }

  TempDir dir_;
  fs::path bundle_;
  fs::path package_ = dir_ / "package.tar.gz";
};

TEST_F(InstallTest, SwapsTheBundleAndLeavesNothingBeside) {
  write_text(bundle_ / "resources/workbench/.env", "APIMART_API_KEY=sk-old\n");
  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_TRUE(is_installed_bundle(bundle_));
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "APIMART_API_KEY=sk-old\n");
  EXPECT_EQ(names_in(dir_ / "apps"), std::vector<std::string>{"Quillory"});
}

TEST_F(InstallTest, NewEnvWinsOverTheOldOne) {
  write_text(bundle_ / "resources/workbench/.env", "OLD=1\n");
  write_package(package_, bundle_entries("0.2.0", /*with_env=*/true));
  ASSERT_TRUE(install_bundle(package_, bundle_, default_swap_ops()));
  EXPECT_EQ(read_text(bundle_ / "resources/workbench/.env"), "NEW=1\n");
}

TEST_F(InstallTest, FailuresMidSwapRestoreOrSayTheyCouldNot) {
  struct Case {
    const char* name;
    int fail_exchange_call;  // 1-based call that fails; 0: none
    bool exchange_unsupported;
    int fail_rename_call;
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
       nullptr},
      {"no exchange: moves work", 0, true, 0, 0, FailureKind::other, "0.2.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir / "apps", "0.1.0");
    write_package(dir / "p.tar.gz", bundle_entries("0.2.0"));
    int exchanges = 0, renames = 0, syncs = 0;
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
    if (c.left_version) {
      EXPECT_EQ(read_text(bundle / "resources/version.txt"), c.left_version) << c.name;
      // Nothing of the attempt stays beside the bundle.
      EXPECT_EQ(names_in(dir / "apps"), std::vector<std::string>{"Quillory"}) << c.name;
    }
  }
}

TEST_F(InstallTest, RefusesWhatIsNotAnInstalledBundleOrHasNoApplication) {
  fs::remove(bundle_ / ".quillory-bundle");
  auto unmarked = install_bundle(package_, bundle_, default_swap_ops());
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().kind, FailureKind::not_installed);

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
  fs::permissions(dir_ / "apps", fs::perms(0755));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::file_system);
  EXPECT_EQ(result.error().os_error, EACCES);
}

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

TEST_F(InstallTest, HelperModeRechecksItsArguments) {
  KeyPair keys;
  const std::string sig = keys.sign(package_, "version:0.2.0");
  write_text(dir_ / "package.sig", sig);
  const fs::path exe = bundle_ / "quillory";
  const fs::path other = make_bundle(dir_ / "elsewhere", "0.1.0");
  auto args = [&](fs::path bundle, std::string version) {
    return std::vector<std::string>{bundle.string(), package_.string(),
                                    (dir_ / "package.sig").string(), std::move(version)};
  };
  const int refused = helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::other)));
  const int bad_signature =
      helper_exit_status(Unexpected<UpdateFailure>(failure(FailureKind::signature)));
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_apply_update(c.args, exe, keys.pubkey(), default_swap_ops()), c.status) << c.name;
  EXPECT_EQ(installed_version(), "0.1.0");

  EXPECT_EQ(run_apply_update(args(bundle_, "v0.2.0"), exe, keys.pubkey(), default_swap_ops()), 0);
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_EQ(
      elevated_command(exe, bundle_, package_, dir_ / "package.sig", "0.2.0"),
      (std::vector<std::string>{"pkexec", exe.string(), "--apply-update", bundle_.string(),
                                package_.string(), (dir_ / "package.sig").string(), "0.2.0"}));
}

}  // namespace
}  // namespace quillory::updates
