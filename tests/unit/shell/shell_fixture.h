// A headless app running the shell's handlers with stand-in services.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/app_config.h"
#include "lib/service/termination.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::testing {

// A log of the service calls in the order they came. The lock lets hooks add from other threads
// while a test reads, and get() hands out a copy, so the caller holds no lock.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// Tests change services_, lan_ or spawn_result_ first and then call start(). The hooks read lan_
// and spawn_result_ when they are called, not when they are set up.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_resources_dir(temp_ / "resources");
    services_.app_data_dir = [this]() -> Result<std::filesystem::path> {
      calls_.add("app_data_dir");
      return temp_ / "data" / "Quillory";
    };
    services_.migrate_secrets = [this](std::stop_token) { calls_.add("migrate_secrets"); };
    services_.load_lan_flag = [this](const std::filesystem::path& path) {
      // Logs just the file name, because the folder is a temp folder with a different path in each
      // run.
      calls_.add("load_lan_flag " + path.filename().string());
      return lan_;
    };
    services_.restart_service = [this](platform::App& app,
                                       std::stop_token) -> Result<std::uint16_t> {
      calls_.add("restart_service");
      // A failed start returns before the port, the flag or the ready port is set, so the state
      // looks like that of a service that did not come up.
      if (!spawn_result_) return fail(spawn_result_.error());
      shell::app_state(app)->service.port.set(*spawn_result_);
      // As the real launch: the flag it started the service with.
      shell::app_state(app)->service.lan.set(lan_);
      shell::app_state(app)->service.ready_port.set(*spawn_result_);
      return *spawn_result_;
    };
    services_.end_service = [this](service::ServiceState& s) {
      calls_.add("end_service");
      service::stop_service(s);
    };
    services_.renavigate_delay = std::chrono::milliseconds(10);
  }

  void TearDown() override {
    // The hooks use members of this fixture, and calls_ and services_ are destroyed before app_. A
    // running app is therefore ended here, while they still exist.
    if (started_ && !app_.exited()) {
      app_.request_exit(0);
      app_.wait_exit();
    }
  }

  // Starts the app; once the start-up step went well, waits until the service start in the
  // background has come back to the loop (the tray refresher is started last).
  Status start() {
    // Set before the app starts, so that TearDown also ends an app whose set-up failed.
    started_ = true;
    // A copy of the test's own refresher, if it has one. The wrapper replaces the member, so
    // calling the member from inside it would call the wrapper again.
    auto refresher = services_.tray_refresher;
    services_.tray_refresher = [this, refresher](platform::App& app, std::stop_token stop) {
      settled_ = true;
      if (refresher) refresher(app, stop);
    };
    app_.start(shell::make_handlers(services_), {config::main_window_options()});
    auto setup = app_.wait_setup();
    // After a failed set-up the refresher may not run at all, so there is nothing to wait for.
    if (setup) {
      EXPECT_TRUE(quillory::testing::eventually([this] { return settled_.load(); }));
    }
    return setup;
  }

  std::shared_ptr<shell::AppState> state() { return shell::app_state(app_); }

  std::vector<std::string> scripts(const std::string& label = "main") {
    auto w = app_.window(label);
    // A label without a window gives an empty list, so calling back() on the result needs a window
    // that has received a script.
    return w ? w->scripts : std::vector<std::string>{};
  }

  TempDir temp_;
  platform::HeadlessApp app_;
  shell::ShellServices services_;
  Calls calls_;
  bool lan_ = false;
  // The port a successful start reports. A test puts a failure here to make the service start
  // fail.
  Result<std::uint16_t> spawn_result_ = std::uint16_t{5173};
  bool started_ = false;
  std::atomic<bool> settled_{false};
};

}  // namespace quillory::testing
