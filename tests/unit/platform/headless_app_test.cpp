#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/headless/headless_app.h"

namespace quillory::platform {
namespace {

TEST(WorkerTest, SleepEndsEarlyWhenStopIsRequested) {
  std::stop_source source;
  std::atomic<bool> result{true};
  std::thread sleeper([&] { result = App::sleep_for(source.get_token(), std::chrono::hours(1)); });
  source.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(App::sleep_for(std::stop_source().get_token(), std::chrono::milliseconds(1)));
}

TEST(WorkerTest, ExitStopsLoopingWorkersThatUseTheHandle) {
  HeadlessApp app;
  app.start({});
  ASSERT_TRUE(app.wait_setup());
  std::atomic<int> passes{0};
  ASSERT_TRUE(app.start_worker([&](std::stop_token stop) {
    while (App::sleep_for(stop, std::chrono::milliseconds(1))) {
      (void)app.has_window("main");  // answered by the loop, or "gone" once it has ended
      ++passes;
    }
  }));
  while (passes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.request_exit(3);
  EXPECT_EQ(app.wait_exit(), 3);
  EXPECT_FALSE(app.start_worker([](std::stop_token) {}));
}

TEST(MainLoopTest, RequestsAfterTheLoopEndedFailInsteadOfHanging) {
  HeadlessApp app;
  app.start({});
  ASSERT_TRUE(app.wait_setup());
  app.request_exit(0);
  app.wait_exit();
  auto shown = app.show("main");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kLoopGone);
  EXPECT_FALSE(app.has_window("main"));
}

TEST(MainLoopTest, WorkerCallsRunOnTheLoopThread) {
  HeadlessApp app;
  app.start({});
  ASSERT_TRUE(app.wait_setup());
  bool on_main_from_worker = true;
  std::thread worker([&] { on_main_from_worker = app.on_main_thread(); });
  worker.join();
  EXPECT_FALSE(on_main_from_worker);
  EXPECT_TRUE(app.on_main([&] { return app.on_main_thread(); }));
}

}  // namespace
}  // namespace quillory::platform
