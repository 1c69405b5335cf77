// A headless app whose bridge handler is the command dispatcher, with an AppState of its own,
// a private data directory (XDG_DATA_HOME) and an in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "lib/config/app_config.h"
#include "lib/settings/secret_store.h"
#include "lib/shell/app_state.h"
#include "lib/shell/commands.h"
#include "platform/headless/headless_app.h"
#include "support/files.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace quillory::shell {

using namespace quillory::settings;

using quillory::testing::read_text;
using quillory::testing::write_text;

// Tests reach the code two ways: invoke() goes through the bridge and the dispatcher, while
// snapshot() computes the state directly from the same paths and port.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_ / "xdg").c_str(), 1);
    // The store is shared, not copied, so keys a test puts through store_ are the ones the
    // commands read.
    set_credential_store(store_);
    platform::Handlers handlers;
    handlers.invoke = dispatch_command;
    app_.start(std::move(handlers), {config::main_window_options()});
    ASSERT_TRUE(app_.wait_setup());
    // The paths are filled in before manage() hands the state to the app, so commands do not meet
    // a state with empty paths.
    state_->service.workbench_dir = temp_ / "workbench";
    state_->service.jobs_dir = temp_ / "xdg" / "Quillory" / "jobs";
    state_->service.config_path = temp_ / "xdg" / "Quillory" / "desktop.json";
    app_.manage(state_);
  }
  void TearDown() override {
    // The store and the variable are process-wide and would otherwise leak into the next test.
    set_credential_store(nullptr);
    ::unsetenv("XDG_DATA_HOME");
  }

  // As the settings page calls it.
  Result<platform::Json> invoke(std::string_view command,
                                nlohmann::json args = nlohmann::json::object()) {
    // The embedded origin matters: the settings commands are refused to the workbench page.
    return app_.fire_invoke("settings", command, std::move(args), app_.embedded_origin());
  }

  std::optional<std::string> keychain(std::string_view name) const {
    return store_->peek("quillory.app", name);
  }
  std::optional<std::string> config_text() const { return read_text(state_->service.config_path); }
  DesktopStateOut snapshot() const {
    return desktop_state_from(
        {state_->service.config_path, state_->service.workbench_dir, state_->service.jobs_dir},
        state_->service.port.get());
  }

  // Declared first and so destroyed last, which keeps the directory in place until the app is
  // gone.
  quillory::testing::TempDir temp_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  platform::HeadlessApp app_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

}  // namespace quillory::shell
