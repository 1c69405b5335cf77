// The ui_tests program: the tests run on a thread of their own while the GTK app, which must own
// the process's main thread, runs the loop. QUILLORY_UI_CHILD=<mode> turns the program into a
// small app for the tests that need a process of their own (signals, second launch, restart).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "child_app.h"
#include "harness.h"
#include "lib/config/app_config.h"

using quillory::platform::App;
using quillory::platform::gtk::GtkApp;
using quillory::platform::gtk::GtkAppOptions;
using quillory::platform::gtk::testing::Harness;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* mode = std::getenv(quillory::platform::gtk::testing::kChildModeVariable))
    return quillory::platform::gtk::testing::run_child(mode);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus outliving the test's session

  GtkAppOptions options;
  options.identity = quillory::config::app_identity();
  options.handle_signals = false;
  GtkApp app(options);
  Harness::get().attach(app);
  int status = 1;
  std::thread tests;
  auto handlers = Harness::get().handlers();
  handlers.setup = [&](App&) -> quillory::Status {
    tests = std::thread([&] {
      status = RUN_ALL_TESTS();
      app.request_exit(status);
    });
    return {};
  };
  auto result = app.run(std::move(handlers));
  if (tests.joinable()) tests.join();
  if (!result) {
    std::fprintf(stderr, "ui_tests: %s\n", result.error().c_str());
    return 1;
  }
  return status;
}
