// Task commands: the dispatcher returns at once and the reply settles exactly once, whatever
// the task does and also when the app ends while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "lib/config/app_config.h"
#include "lib/shell/commands.h"
#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/threads.h"

namespace quillory::shell {

using namespace quillory::settings;
namespace {

using platform::App;
using platform::Json;

// Collects the replies a task gives, with the thread they came from. The callback refers to this
// object and to the app, so both must outlive the task.
struct Settled {
  std::mutex m;
  std::vector<Result<Json>> replies;
  std::atomic<bool> on_main{false};
  platform::Reply reply(App& app) {
    return [this, &app](Result<Json> r) {
      // Recorded inside the callback itself, because this is the one place where the settling
      // thread can be seen.
      on_main = app.on_main_thread();
      std::lock_guard lock(m);
      replies.push_back(std::move(r));
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return replies.size();
  }
};

TEST(TaskCommand, SettlesOnceWithTheOutcomeOfItsWork) {
  struct Case {
    const char* name;
    TaskWork work;
    bool exit_while_running;
    Result<Json> expected;
  } cases[] = {
      {"result", [](std::stop_token) -> Result<Json> { return Json::parse(R"({"b":1,"a":2})"); },
       false, Json::parse(R"({"b":1,"a":2})")},
      {"error", [](std::stop_token) -> Result<Json> { return fail("没有可用的更新。"); }, false,
       fail("没有可用的更新。")},
      {"throws",
       [](std::stop_token) -> Result<Json> { throw std::runtime_error("English internals"); },
       false, fail(std::string(kUnexpectedFailure))},
      {"exit mid-way",
       [](std::stop_token stop) -> Result<Json> {
         // sleep_for returns false when a stop is requested. Nobody waits an hour here, so this
         // row gets its reply in time just when the exit passes a stop to the running task.
         if (!App::sleep_for(stop, std::chrono::hours(1))) return fail("已取消");
         return Json(nullptr);
       },
       true, fail("已取消")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessApp app;
    app.start({}, {config::main_window_options()});
    ASSERT_TRUE(app.wait_setup());
    Settled settled;
    // Holds the work back until it is released below. If run_as_task waited for its work, the two
    // would wait for each other and the test would hang.
    std::atomic<bool> may_finish{false};
    // The work waits until run_as_task has returned: the dispatcher must not wait for it.
    run_as_task(app, settled.reply(app), [&, work = c.work](std::stop_token stop) {
      while (!may_finish) std::this_thread::yield();
      return work(stop);
    });
    may_finish = true;
    if (c.exit_while_running) {
      // The exit must meet a task that is running; otherwise the row could pass through the path
      // for an app that has already ended.
      ASSERT_TRUE(quillory::testing::eventually([&] { return app.running_tasks() == 1; }));
      app.request_exit(0);
      app.wait_exit();
    }
    // Once no task runs, no more replies can come, so the count is final and the list can be read
    // without the lock.
    ASSERT_TRUE(quillory::testing::eventually([&] { return app.running_tasks() == 0; }));
    ASSERT_EQ(settled.count(), 1u);
    EXPECT_FALSE(settled.on_main) << "settled from the task's thread";
    const auto& got = settled.replies.front();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Replies are compared as text, which also checks the order of keys: the first row must come
    // back with b before a.
    if (got)
      EXPECT_EQ(got->dump(), c.expected->dump());
    else
      EXPECT_EQ(got.error(), c.expected.error());
  }
}

TEST(TaskCommand, AnAppThatHasEndedAnswersAtOnceWithTheFixedSentence) {
  platform::HeadlessApp app;
  app.start({}, {config::main_window_options()});
  ASSERT_TRUE(app.wait_setup());
  // The app has ended completely before the task is handed over, unlike the row above where the
  // exit comes during the work.
  app.request_exit(0);
  app.wait_exit();
  Settled settled;
  bool ran = false;
  run_as_task(app, settled.reply(app), [&](std::stop_token) -> Result<Json> {
    ran = true;
    return Json(nullptr);
  });
  EXPECT_FALSE(ran);
  // Checked straight after the call with no polling, so the reply must be given before run_as_task
  // returns.
  ASSERT_EQ(settled.count(), 1u);
  ASSERT_FALSE(settled.replies.front());
  EXPECT_EQ(settled.replies.front().error(), kUnexpectedFailure);
}

}  // namespace
}  // namespace quillory::shell
