#include <gtest/gtest.h>

#include <memory>

#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "platform/headless/headless_app.h"
#include "support/temp_dir.h"

namespace quillory::shell {
namespace {

using quillory::testing::TempDir;

constexpr const char* kDevMode =
    "当前为开发模式或未通过正式安装包运行，无法直接检查或覆盖安装更新。";

// Through the real dispatcher, as the workbench page calls it: the build tree is no installed
// bundle, so the product's own settings end in development mode.
TEST(UpdateDispatchTest, DevelopmentModeThroughTheBridge) {
  TempDir dir;
  platform::HeadlessApp app;
  platform::Handlers handlers;
  handlers.invoke = shell::dispatch_command;
  app.start(std::move(handlers), {config::main_window_options()});
  ASSERT_TRUE(app.wait_setup());
  auto state = std::make_shared<AppState>();
  state->service.config_path = dir / "desktop.json";
  app.manage(state);
  app.set_executable_path(dir / "quillory");
  const std::string origin = "http://127.0.0.1:5173";
  auto manual = app.fire_invoke("main", "check_update", {{"manual", true}}, origin);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), kDevMode);
  auto automatic = app.fire_invoke("main", "check_update", {{"manual", false}}, origin);
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_EQ(
      automatic->dump(),
      R"({"status":"silent","currentVersion":"0.1.0","version":null,"notes":null,"pubDate":null})");
  auto install = app.fire_invoke("main", "install_update", {}, origin);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "没有可安装的更新，请重新检查更新。");
}

}  // namespace
}  // namespace quillory::shell
