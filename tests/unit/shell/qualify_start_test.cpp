// The shell's part in a release proving itself: the first start after an install records its
// stages for the previous version's guard, the restart hands over to that guard, and a start
// after a rollback says so once.
#include "lib/shell/commands.h"
#include "lib/updates/install.h"
#include "lib/updates/qualify.h"
#include "shell_fixture.h"
#include "support/files.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using platform::LoadPhase;
using testing::read_text;
using testing::write_text;

// The temp folder holds an installed layout: the bundle, with its marker and executable, and a
// staging folder beside it. The real dispatcher is plugged in, so an invoke such as restart_app
// takes the product's own path.
class QualifyStartTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // Must come before start(), which builds the app's handlers from services_.
    services_.invoke = shell::dispatch_command;
    write_text(bundle_ / updates::kBundleMarker, "");
    write_text(bundle_ / "quillory", "");
    app_.set_executable_path(bundle_ / "quillory");
  }
  // What an install leaves while 0.2.0 proves itself.
  void keep_previous() {
    write_text(staging_ / "target", "Quillory");
    write_text(staging_ / "old" / updates::kBundleMarker, "");
    // A result of 0 means success. The assertion leaves just this helper when it fails, so the
    // test itself goes on to its own checks.
    ASSERT_EQ(updates::mark_kept_bundle(staging_, "0.2.0"), 0);
  }
  std::optional<std::string> record() const { return read_text(staging_ / "record"); }

  // The three paths are built from one another, so their order of declaration matters: temp_ comes
  // from the base class, then apps_, then the two folders in it.
  fs::path apps_ = temp_ / "apps";
  fs::path bundle_ = apps_ / "Quillory";
  fs::path staging_ = apps_ / ".quillory-update.Test01";
};

TEST_F(QualifyStartTest, TheFirstStartRecordsEachStageItReaches) {
  keep_previous();
  // start() returns once the service start has come back to the loop, so both stages can be
  // compared at once without polling.
  ASSERT_TRUE(start());
  EXPECT_EQ(record(), "shell\nservice\n");
  // The splash and a failed workbench load prove nothing; the workbench page loaded does.
  app_.fire_page_load("main", "quillory://localhost/index.html");
  // The same address as the load that counts further down, but only begun; the next line finishes
  // it with the failure flag set. Neither may add a line to the record.
  app_.fire_page_load("main", "http://127.0.0.1:5173/?desktop=1", LoadPhase::started);
  app_.fire_page_load("main", "http://127.0.0.1:5173/?desktop=1", LoadPhase::finished, true);
  EXPECT_EQ(record(), "shell\nservice\n");
  app_.fire_page_load("main", "http://127.0.0.1:5173/?desktop=1");
  EXPECT_EQ(record(), "shell\nservice\npage\n");
  app_.request_exit(0);
  // The quit stage is compared after the app has fully ended, not right after the request.
  app_.wait_exit();
  EXPECT_EQ(record(), "shell\nservice\npage\nquit\n");
  EXPECT_TRUE(app_.dialogs().empty());
}

TEST_F(QualifyStartTest, AServiceThatDoesNotStartIsNotRecorded) {
  keep_previous();
  // The service starts in the background, so its failure does not fail start(); it shows just in
  // the missing second line of the record.
  spawn_result_ = fail("服务启动超时");
  ASSERT_TRUE(start());
  EXPECT_EQ(record(), "shell\n");
}

TEST_F(QualifyStartTest, TheRestartHandsOverToThePreviousVersionsGuard) {
  struct Case {
    const char* name;
    bool kept;
    std::vector<std::string> command;
  } cases[] = {
      {"after an install",
       true,
       {(staging_ / "old/quillory").string(), "--guard-update", staging_.string()}},
      {"any other time", false, {(bundle_ / "quillory").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, so that the second row has no kept version and restarts the
    // bundle's own executable.
    fs::remove_all(staging_);
    if (c.kept) keep_previous();
    // Each row runs and ends its own app instead of the fixture's. Its handlers hold the
    // dispatcher alone, so no shell start-up step takes part.
    platform::HeadlessApp app;
    app.set_resources_dir(temp_ / "resources");
    app.set_executable_path(bundle_ / "quillory");
    platform::Handlers handlers;
    handlers.invoke = shell::dispatch_command;
    app.start(std::move(handlers), {config::main_window_options()});
    ASSERT_TRUE(app.wait_setup());
    auto reply = app.fire_invoke("main", "restart_app", nlohmann::ordered_json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(app.restart_requested());
    EXPECT_EQ(app.restart_command(), c.command);
    app.wait_exit();
  }
}

TEST_F(QualifyStartTest, AStartAfterARollbackSaysSoOnce) {
  // Both notes must lie in the bundle before the start. The start uses up the first one, which is
  // why a later start has nothing to say, and leaves the second.
  write_text(bundle_ / updates::kRestoredNoticeFile, "0.2.0\n");
  write_text(bundle_ / updates::kRefusedVersionFile, "0.2.0\n");
  ASSERT_TRUE(start());
  const auto dialogs = app_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "应用更新");
  EXPECT_EQ(dialogs[0].text, "更新到 v0.2.0 后应用未能正常启动，已恢复为之前的版本。");
  EXPECT_FALSE(fs::exists(bundle_ / updates::kRestoredNoticeFile));
  // The refusal stays: that release is not offered again.
  EXPECT_EQ(updates::refused_version(bundle_), "0.2.0");
  EXPECT_FALSE(fs::exists(staging_ / "record")) << "no install waits: nothing recorded";
}

}  // namespace
}  // namespace quillory
