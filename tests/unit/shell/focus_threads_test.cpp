// Focus handling leaves no threads behind: keep-in-front runs on the loop, the delayed focus of
// the settings window on a short task.
#include <gtest/gtest.h>

#include "lib/shell/settings_window.h"
#include "shell_fixture.h"
#include "support/poll.h"
#include "support/threads.h"

namespace quillory::shell {
namespace {

using platform::WindowEventKind;
using quillory::testing::eventually;
using quillory::testing::ShellFixture;
using quillory::testing::thread_count;

using FocusThreadsTest = ShellFixture;

TEST_F(FocusThreadsTest, ManyFocusGainsAndSettingsOpensLeaveTheThreadCountAsItWas) {
  services_.tray_refresher = nullptr;
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return app_.running_tasks() == 0; }));  // the re-navigation
  ASSERT_TRUE(open_settings_window(app_));
  app_.set_geometry("main", {0, 0}, {1000, 800});
  app_.set_geometry("settings", {100, 100}, {500, 500});
  ASSERT_TRUE(eventually([&] { return app_.running_tasks() == 0; }));
  const std::size_t before = thread_count();
  const auto focus_before = app_.requests("focus").size();

  for (int i = 0; i < 1000; ++i) app_.fire_window_event("main", WindowEventKind::focused);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(open_settings_window(app_));
  ASSERT_TRUE(eventually([&] { return app_.running_tasks() == 0; }));
  // Each focus gain of main brought the overlapping settings window to the front.
  ASSERT_TRUE(
      eventually([&] { return app_.requests("focus").size() >= focus_before + 1000 + 100; }));
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << thread_count() << " threads, " << before << " before";
}

}  // namespace
}  // namespace quillory::shell
