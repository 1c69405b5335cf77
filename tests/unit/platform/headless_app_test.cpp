#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/threads.h"

namespace quillory::platform {
namespace {

// A plain main window: the seam knows no app settings.
WindowOptions main_window() {
  WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  return options;
}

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
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  std::atomic<int> passes{0};
  ASSERT_TRUE(app.start_task([&](std::stop_token stop) {
    while (App::sleep_for(stop, std::chrono::milliseconds(1))) {
      (void)app.has_window("main");  // answered by the loop, or "gone" once it has ended
      ++passes;
    }
  }));
  while (passes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.request_exit(3);
  EXPECT_EQ(app.wait_exit(), 3);
  EXPECT_EQ(app.running_tasks(), 0u) << "the exit waited for the task";
  EXPECT_FALSE(app.start_task([](std::stop_token) {}));
}

TEST(WorkerTest, FinishedTasksLeaveNoThreadBehind) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  const std::size_t before = quillory::testing::thread_count();
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(app.start_task([&](std::stop_token) {
      (void)app.has_window("main");
      ++ran;
    }));
  ASSERT_TRUE(quillory::testing::eventually([&] { return app.running_tasks() == 0; }));
  EXPECT_EQ(ran, 300);
  // A thread leaves the task list just before it ends.
  EXPECT_TRUE(quillory::testing::eventually([&] {
    return quillory::testing::thread_count() <= before;
  })) << quillory::testing::thread_count()
      << " threads, " << before << " before";
}

TEST(WorkerTest, ExitWaitsOnlyUntilRunningTasksSeeTheStop) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  std::atomic<int> started{0}, stopped{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(app.start_task([&](std::stop_token stop) {
      ++started;
      if (!App::sleep_for(stop, std::chrono::hours(1))) ++stopped;
    }));
  ASSERT_TRUE(quillory::testing::eventually([&] { return started == 5; }));
  app.request_exit(0);
  app.wait_exit();
  EXPECT_EQ(stopped, 5);
  EXPECT_EQ(app.running_tasks(), 0u);
}

TEST(MainLoopTest, RequestsAfterTheLoopEndedFailInsteadOfHanging) {
  HeadlessApp app;
  app.start({}, {main_window()});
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
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  bool on_main_from_worker = true;
  std::thread worker([&] { on_main_from_worker = app.on_main_thread(); });
  worker.join();
  EXPECT_FALSE(on_main_from_worker);
  EXPECT_TRUE(app.on_main([&] { return app.on_main_thread(); }));
}

// Timers run on the loop, in the order they fall due, never before their time; a timer still
// waiting when the loop ends is released unrun, and none can be set after it.
TEST(MainLoopTest, TimersRunOnTheLoopInDueOrderOrAreReleasedAtExit) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto posted = std::chrono::steady_clock::now();
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what + (app.on_main_thread() ? "" : " off the loop") +
                    (std::chrono::steady_clock::now() - posted >= std::chrono::milliseconds(60)
                         ? ""
                         : " early"));
    };
  };
  ASSERT_TRUE(app.post_after(std::chrono::milliseconds(120), note("second")));
  ASSERT_TRUE(app.post_after(std::chrono::milliseconds(60), note("first")));
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(app.post_after(std::chrono::hours(1), [held] {}));
  ASSERT_TRUE(quillory::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 2;
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(held.use_count(), 2);
  app.request_exit(0);
  app.wait_exit();
  EXPECT_EQ(held.use_count(), 1) << "the waiting timer was released";
  EXPECT_FALSE(app.post_after(std::chrono::milliseconds(0), [] {}));
}

}  // namespace
}  // namespace quillory::platform
