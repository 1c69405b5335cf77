// The elevated helper runs as root: it must load and run nothing that a user could have put in
// the bundle, and the app must not ask for the rights for such a bundle at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fixtures.h"
#include "lib/updates/elevation.h"
#include "lib/updates/failure.h"

namespace quillory::updates {
namespace {

using namespace fixtures;

int status_of(FailureKind kind) {
  return helper_exit_status(fail_update(kind));
}

TEST(ElevatedHelperTest, LoadsNothingAUserCouldHaveChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  const uid_t other = 12345;
  KeyPair keys;
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle, const fs::path& sig)> arrange;
    int status;
    bool loaded;
  } cases[] = {
      // The control: with everything root's, the planted module is loaded (and, not being this
      // build's module, refused), so a missing mark below means the walk stopped it.
      {"everything root's", [](const fs::path&, const fs::path&) {}, status_of(FailureKind::other),
       true},
      {"bundle owned by another user",
       [&](const fs::path& b, const fs::path&) { ASSERT_EQ(::chown(b.c_str(), other, other), 0); },
       status_of(FailureKind::untrusted_folder), false},
      {"bundle writable by others",
       [](const fs::path& b, const fs::path&) { fs::permissions(b, fs::perms(0757)); },
       status_of(FailureKind::untrusted_folder), false},
      {"parent owned by another user",
       [&](const fs::path& b, const fs::path&) {
         ASSERT_EQ(::chown(b.parent_path().c_str(), other, other), 0);
       },
       status_of(FailureKind::untrusted_folder), false},
      {"parent writable by its group",
       [](const fs::path& b, const fs::path&) {
         fs::permissions(b.parent_path(), fs::perms(0775));
       },
       status_of(FailureKind::untrusted_folder), false},
      {"lib/ owned by another user",
       [&](const fs::path& b, const fs::path&) {
         ASSERT_EQ(::chown((b / "lib").c_str(), other, other), 0);
       },
       status_of(FailureKind::untrusted_folder), false},
      {"lib/ writable by others",
       [](const fs::path& b, const fs::path&) { fs::permissions(b / "lib", fs::perms(0757)); },
       status_of(FailureKind::untrusted_folder), false},
      {"module owned by another user",
       [&](const fs::path& b, const fs::path&) {
         ASSERT_EQ(::chown((b / "lib/quillory-updater.so").c_str(), other, other), 0);
       },
       status_of(FailureKind::untrusted_folder), false},
      {"module writable by others",
       [](const fs::path& b, const fs::path&) {
         fs::permissions(b / "lib/quillory-updater.so", fs::perms(0757));
       },
       status_of(FailureKind::untrusted_folder), false},
      {"executable owned by another user",
       [&](const fs::path& b, const fs::path&) {
         ASSERT_EQ(::chown((b / "quillory").c_str(), other, other), 0);
       },
       status_of(FailureKind::untrusted_folder), false},
      {"a link on the way to the bundle",
       [](const fs::path& b, const fs::path&) {
         const fs::path apps = b.parent_path();
         fs::rename(apps, apps.string() + "-real");
         fs::create_directory_symlink(apps.string() + "-real", apps);
       },
       status_of(FailureKind::untrusted_folder), false},
      {"lib/ a link to a folder of root's",
       [](const fs::path& b, const fs::path&) {
         fs::rename(b / "lib", b / "lib-real");
         fs::create_directory_symlink(b / "lib-real", b / "lib");
       },
       status_of(FailureKind::untrusted_folder), false},
      {"a FIFO as the signature",
       [](const fs::path&, const fs::path& sig) {
         fs::remove(sig);
         ASSERT_EQ(::mkfifo(sig.c_str(), 0644), 0);
       },
       status_of(FailureKind::signature), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path bundle = make_bundle(dir / "apps", "0.1.0");
    add_updater_module(bundle, fs::path(QUILLORY_BINARY_DIR) / "tests/planted-module.so");
    const fs::path package = dir / "package.tar.gz", sig = dir / "package.sig";
    write_package(package, bundle_entries("0.2.0"));
    write_text(sig, keys.sign(package, "version:0.2.0"));
    c.arrange(bundle, sig);
    const fs::path mark = dir / "mark";
    ::setenv("QUILLORY_PLANTED_MARK", mark.c_str(), 1);
    const std::vector<std::string> args = {bundle.string(), package.string(), sig.string(),
                                           "0.2.0"};
    const int status = in_child([&] {
      return run_apply_update(args, bundle / "quillory", keys.pubkey(), default_swap_ops(),
                              TrustAnchor{dir.path(), 0});
    });
    ::unsetenv("QUILLORY_PLANTED_MARK");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fs::exists(mark), c.loaded);
    EXPECT_EQ(read_text(fs::canonical(bundle) / "resources/version.txt"), "0.1.0");
  }
}

TEST(ElevatedHelperTest, TheWalkStartsAtTheRealRoot) {
  // The default anchor is `/` and root: a bundle in a folder everyone may write (as the
  // temporary folder is) never passes, whoever owns the bundle.
  TempDir dir;
  const fs::path bundle = make_bundle(dir / "apps", "0.1.0");
  add_updater_module(bundle);
  fs::permissions(dir.path(), fs::perms(0777));
  auto walked = open_trusted_bundle(bundle, "quillory");
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, FailureKind::untrusted_folder);
  // The same bundle passes from an anchor of its own owner below the open folder.
  fs::permissions(dir.path(), fs::perms(0700));
  EXPECT_TRUE(open_trusted_bundle(bundle, "quillory", TrustAnchor{dir.path(), ::geteuid()}));
  EXPECT_FALSE(open_trusted_bundle(bundle, "quillory", TrustAnchor{dir.path(), ::geteuid() + 1}));
  EXPECT_FALSE(open_trusted_bundle(dir.path(), "quillory", TrustAnchor{dir.path(), ::geteuid()}));
}

}  // namespace
}  // namespace quillory::updates
