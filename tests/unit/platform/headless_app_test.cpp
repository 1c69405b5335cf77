/*
 * Drives the headless backend with real threads: the test's own, the loop's, and those of tasks
 * and plain workers. An app test starts the app with one main window and waits for setup before it
 * sends requests, which the loop answers. Tests about shutdown then call request_exit and
 * wait_exit, after which tasks have ended and later calls must fail rather than block. Values
 * written on another thread are atomics, are guarded by a mutex, or are read after a join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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
  // Only the label and start page are set; the other options keep their defaults.
  WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  return options;
}

TEST(WorkerTest, SleepEndsEarlyWhenStopIsRequested) {
  std::stop_source source;
  // Starts as true so that the false expected below can only have come from sleep_for.
  std::atomic<bool> result{true};
  std::thread sleeper([&] { result = App::sleep_for(source.get_token(), std::chrono::hours(1)); });
  // The stop may arrive before the sleep begins or during it; either way sleep_for must return
  // false at once instead of after an hour.
  source.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  // The temporary source is gone after this expression and never asked for a stop, so the sleep
  // runs its full time and returns true.
  EXPECT_TRUE(App::sleep_for(std::stop_source().get_token(), std::chrono::milliseconds(1)));
}

TEST(WorkerTest, ExitStopsLoopingWorkersThatUseTheHandle) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  // The task holds a reference to this counter, so wait_exit has to return before the counter
  // leaves scope.
  std::atomic<int> passes{0};
  ASSERT_TRUE(app.start_task([&](std::stop_token stop) {
    // The return value of sleep_for is the loop's condition: a stop request makes it false and
    // ends the task.
    while (App::sleep_for(stop, std::chrono::milliseconds(1))) {
      (void)app.has_window("main");  // answered by the loop, or "gone" once it has ended
      ++passes;
    }
  }));
  while (passes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now the task has made three passes, so the exit meets it in the middle of its work. The
  // code 3 must come back from wait_exit.
  app.request_exit(3);
  EXPECT_EQ(app.wait_exit(), 3);
  EXPECT_EQ(app.running_tasks(), 0u) << "the exit waited for the task";
  // Once the app has ended, start_task refuses new work instead of starting a thread that nobody
  // would wait for.
  EXPECT_FALSE(app.start_task([](std::stop_token) {}));
}

TEST(WorkerTest, FinishedTasksLeaveNoThreadBehind) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  // Counted after setup, so the threads the app itself needs are already part of the baseline.
  const std::size_t before = quillory::testing::thread_count();
  std::atomic<int> ran{0};
  // With 300 tasks, a thread kept by each would stand out far above the baseline.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(app.start_task([&](std::stop_token) {
      (void)app.has_window("main");
      ++ran;
    }));
  // Waiting for an empty task list comes before reading the counter: the last tasks may still be
  // running when the loop above ends.
  ASSERT_TRUE(quillory::testing::eventually([&] { return app.running_tasks() == 0; }));
  EXPECT_EQ(ran, 300);
  // A thread leaves the task list just before it ends.
  EXPECT_TRUE(quillory::testing::eventually([&] {
    // At most the baseline rather than equal to it, since a thread counted earlier may have ended
    // meanwhile.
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
      // Counts just the sleeps cut short by the stop; one that ran its full hour would return true
      // and leave the count alone.
      if (!App::sleep_for(stop, std::chrono::hours(1))) ++stopped;
    }));
  // All five must be running before the exit is requested, or the test would not show that
  // wait_exit waits for tasks in progress.
  ASSERT_TRUE(quillory::testing::eventually([&] { return started == 5; }));
  app.request_exit(0);
  app.wait_exit();
  EXPECT_EQ(stopped, 5);
  EXPECT_EQ(app.running_tasks(), 0u);
}

// Takes results of different value types: they need just a truth test and an error() text. Success
// becomes an empty string, so one table can hold calls with unlike return types.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

// The requests on one window, by the name the backend records them under; each answers its
// error text, or nothing when it succeeded.
struct WindowRequest {
  // Must match the backend's own name for the request, because the tests pass it to requests() and
  // refuse().
  const char* op;
  std::function<std::string(App&, std::string_view label)> call;
};

std::vector<WindowRequest> window_requests() {
  return {
      {"navigate", [](App& a, std::string_view l) { return error_of(a.navigate(l, "/other")); }},
      {"eval", [](App& a, std::string_view l) { return error_of(a.eval(l, "1")); }},
      {"show", [](App& a, std::string_view l) { return error_of(a.show(l)); }},
      {"hide", [](App& a, std::string_view l) { return error_of(a.hide(l)); }},
      {"unminimize", [](App& a, std::string_view l) { return error_of(a.unminimize(l)); }},
      {"minimize", [](App& a, std::string_view l) { return error_of(a.minimize(l)); }},
      {"focus", [](App& a, std::string_view l) { return error_of(a.focus(l)); }},
      {"is_visible", [](App& a, std::string_view l) { return error_of(a.is_visible(l)); }},
      {"is_minimized", [](App& a, std::string_view l) { return error_of(a.is_minimized(l)); }},
      {"outer_position", [](App& a, std::string_view l) { return error_of(a.outer_position(l)); }},
      {"outer_size", [](App& a, std::string_view l) { return error_of(a.outer_size(l)); }},
      {"set_outer_position",
       [](App& a, std::string_view l) {
         return error_of(a.set_outer_position(l, {3, 4}));
       }},
      {"set_outer_size",
       [](App& a, std::string_view l) {
         // The refusal test looks for this 300 by 200 size afterwards, so the two must change
         // together.
         return error_of(a.set_outer_size(l, {300, 200}));
       }},
      {"work_area", [](App& a, std::string_view l) { return error_of(a.work_area(l)); }},
      {"emit", [](App& a, std::string_view l) { return error_of(a.emit(l, "tick", {})); }},
  };
}

TEST(WindowRequestTest, AnUnknownLabelIsRecordedThenFailsWithTheWindowNotFoundText) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  for (const auto& request : window_requests()) {
    SCOPED_TRACE(request.op);
    EXPECT_EQ(request.call(app, "ghost"), std::string(App::kWindowNotFound) + "ghost");
    // The failed request is still on record, exactly once, since each name is called a single time
    // on this fresh app.
    auto recorded = app.requests(request.op);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, "ghost");
  }
}

TEST(WindowRequestTest, ARefusalAnswersFirstAndLeavesTheWindowAsItWas) {
  HeadlessApp app;
  app.set_work_area(WorkArea{0, 0, 1280, 800});
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  // The state to hold the window against after the refused requests, field by field.
  const auto before = app.window("main");
  ASSERT_TRUE(before);
  for (const auto& request : window_requests()) {
    SCOPED_TRACE(request.op);
    app.refuse(request.op, "", "refused here");
    // The unknown window gets the refusal and not the window-not-found text, so refusals are
    // consulted before the label is looked up.
    EXPECT_EQ(request.call(app, "ghost"), "refused here");
    EXPECT_EQ(request.call(app, "main"), "refused here");
    // Lifted after each request, so the next round meets just its own refusal and the last loop
    // meets none.
    app.allow_all();
  }
  const auto after = app.window("main");
  EXPECT_EQ(after->url, before->url);
  EXPECT_EQ(after->visible, before->visible);
  EXPECT_EQ(after->minimized, before->minimized);
  EXPECT_EQ(after->position, before->position);
  EXPECT_EQ(after->size, before->size);
  // Refused eval and emit calls must leave no trace either: no script kept on the window and no
  // event listed.
  EXPECT_TRUE(after->scripts.empty());
  EXPECT_TRUE(app.emitted().empty());
  // The same calls now succeed on main, which shows that the refusals alone had stopped them. The
  // new size and the single event prove that the calls took effect.
  for (const auto& request : window_requests()) {
    SCOPED_TRACE(request.op);
    EXPECT_EQ(request.call(app, "main"), "");
  }
  EXPECT_EQ(app.window("main")->size, (Size{300, 200}));
  EXPECT_EQ(app.emitted().size(), 1u);
}

TEST(MainLoopTest, RequestsAfterTheLoopEndedFailInsteadOfHanging) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  app.request_exit(0);
  app.wait_exit();
  // Nothing is left to answer on the loop, so the call itself must notice that and return the
  // loop-gone error.
  auto shown = app.show("main");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kLoopGone);
  EXPECT_FALSE(app.has_window("main"));
}

TEST(MainLoopTest, WorkerCallsRunOnTheLoopThread) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  // Starts as the wrong answer, so the worker has to overwrite it. The join makes the plain bool
  // safe to read.
  bool on_main_from_worker = true;
  std::thread worker([&] { on_main_from_worker = app.on_main_thread(); });
  worker.join();
  EXPECT_FALSE(on_main_from_worker);
  // on_main carries the function over to the loop, waits for it and hands back its result.
  EXPECT_TRUE(app.on_main([&] { return app.on_main_thread(); }));
}

// Timers run on the loop, in the order they fall due, never before their time; a timer still
// waiting when the loop ends is released unrun, and none can be set after it.
TEST(MainLoopTest, TimersRunOnTheLoopInDueOrderOrAreReleasedAtExit) {
  HeadlessApp app;
  app.start({}, {main_window()});
  ASSERT_TRUE(app.wait_setup());
  // The timers append on the loop while the test thread polls the list, so both take this lock.
  std::mutex mutex;
  std::vector<std::string> ran;
  // Taken before either timer is set, so a timer that keeps its delay of 60 or 120 ms cannot
  // measure less than 60 here.
  const auto posted = std::chrono::steady_clock::now();
  // Returns the timer's function with its own copy of the name, as the argument is gone by the
  // time it runs. A broken rule is added to the recorded name, for example "first early", so the
  // list comparison below reports it.
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what + (app.on_main_thread() ? "" : " off the loop") +
                    (std::chrono::steady_clock::now() - posted >= std::chrono::milliseconds(60)
                         ? ""
                         : " early"));
    };
  };
  // The later timer is set first, so the expected order can come only from the due times.
  ASSERT_TRUE(app.post_after(std::chrono::milliseconds(120), note("second")));
  ASSERT_TRUE(app.post_after(std::chrono::milliseconds(60), note("first")));
  // The use count shows who still holds the timer's function: two while it waits, one once the app
  // has let go of it.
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
  // Even a delay of zero is refused after the loop has ended.
  EXPECT_FALSE(app.post_after(std::chrono::milliseconds(0), [] {}));
}

}  // namespace
}  // namespace quillory::platform
