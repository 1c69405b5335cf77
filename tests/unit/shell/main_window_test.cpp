/*
 * Checks the window operations against a headless app that records requests instead of driving a
 * real web view. The splash script is built for many texts and executed in node, while the address
 * builder is compared with fixed strings. The fixture cases start an app with the configured main
 * window, make some requests fail where needed, call navigate_main, fail_splash or show_main, and
 * then read back window state, the request log and dialogs. The last two tests build their own
 * app, one without a main window and one called from a second thread. In each case start and
 * wait_setup come before the operation under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "lib/config/app_config.h"
#include "lib/shell/main_window.h"
#include "platform/headless/headless_app.h"
#include "support/temp_dir.h"

namespace quillory::shell {
namespace {

using platform::HeadlessApp;

// Runs the status script in node against a stand-in document and returns the status text.
std::string run_status_script(const std::string& script) {
  quillory::testing::TempDir dir;
  auto file = dir / "status.js";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(file)
      << "const node = { textContent: '' };\n"
      << "const document = { getElementById: (id) => id === 'status' ? node : null };\n"
      << script << "\nprocess.stdout.write(node.textContent);\n";
  // Standard error is merged into the output, so a syntax error or exception in the script appears
  // in the failed comparison rather than as a bare mismatch.
  std::string command = "node " + file.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  return out;
}

// The comparison is made after JavaScript has evaluated the script, so it covers escaping as well
// as replacement. Each line break character becomes its own space, which is why "\r\n" gives two.
TEST(SplashScriptTest, ShowsAnyTextExactlyWithLineBreaksAsSpaces) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"it's", "it's"},
      {"C:\\path\\to", "C:\\path\\to"},
      {"line one\nline two", "line one line two"},
      {"crlf\r\nend", "crlf  end"},
      {"carriage\rreturn", "carriage return"},
      {"sep\u2028line\u2029para", "sep\u2028line\u2029para"},
      {"quote \" and ' and \\' mix", "quote \" and ' and \\' mix"},
      {"'); alert(1); ('", "'); alert(1); ('"},
      {"</script><b>x</b>", "</script><b>x</b>"},
      {"无法启动 Node：没有那个文件", "无法启动 Node：没有那个文件"},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_status_script(splash_status_script(c.text)), c.shown) << c.text;
}

TEST(WorkbenchAddressTest, LoopbackWithDesktopQuery) {
  EXPECT_EQ(workbench_address(5173), "http://127.0.0.1:5173/?desktop=1");
  EXPECT_EQ(workbench_address(65535), "http://127.0.0.1:65535/?desktop=1");
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.start({}, {config::main_window_options()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an app that did
    // not come up.
    ASSERT_TRUE(app_.wait_setup());
  }
  HeadlessApp app_;
};

TEST_F(MainWindowTest, NavigateGoesToTheWorkbenchPage) {
  ASSERT_TRUE(navigate_main(app_, 5173));
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:5173/?desktop=1");
  EXPECT_TRUE(app_.requests("eval").empty());
}

TEST_F(MainWindowTest, RefusedNavigationFallsBackToLocationReplace) {
  app_.refuse("navigate", "main");
  ASSERT_TRUE(navigate_main(app_, 5173));
  auto evals = app_.requests("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].detail, "location.replace('http://127.0.0.1:5173/?desktop=1')");
}

TEST_F(MainWindowTest, BothRefusedReturnsTheWebViewError) {
  app_.refuse("navigate", "main");
  // Only this refusal is given a text, so finding it in the result shows that the error of the
  // last attempt is the one returned.
  app_.refuse("eval", "main", "script evaluation refused");
  auto result = navigate_main(app_, 5173);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "script evaluation refused");
}

TEST_F(MainWindowTest, FailSplashSetsTheStatusAndShowsTheUnchangedText) {
  fail_splash(app_, "bad\nthing's here");
  auto scripts = app_.window("main")->scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // The script and the dialog get the same input, but only the script turns the line break into a
  // space; the dialog text keeps it.
  EXPECT_EQ(scripts[0], splash_status_script("bad\nthing's here"));
  auto dialogs = app_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Quillory");
  EXPECT_EQ(dialogs[0].text, "bad\nthing's here");
  EXPECT_EQ(dialogs[0].mode, platform::DialogMode::blocking);
}

TEST_F(MainWindowTest, FailSplashStillShowsTheDialogWhenTheScriptIsRefused) {
  app_.refuse("eval");
  fail_splash(app_, "oops");
  EXPECT_EQ(app_.dialogs().size(), 1u);
}

TEST_F(MainWindowTest, ShowMainRestoresAHiddenMinimizedWindowInOrder) {
  app_.set_visible("main", false);
  app_.set_minimized("main", true);
  show_main(app_);
  auto w = app_.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  std::vector<std::string> ops;
  for (const auto& r : app_.requests())
    if (r.target == "main") ops.push_back(r.op);
  // The log is read from the start of the app, so the window's creation precedes the three
  // requests of show_main.
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "show", "unminimize", "focus"}));
}

TEST_F(MainWindowTest, ShowMainGoesOnWhenARequestFails) {
  app_.set_minimized("main", true);
  app_.refuse("show", "main");
  show_main(app_);
  EXPECT_FALSE(app_.window("main")->minimized);
  EXPECT_TRUE(app_.window("main")->focused);
}

TEST(MissingMainWindowTest, EachOperationCopes) {
  HeadlessApp app;
  platform::WindowOptions other;
  other.label = "other";
  other.url = "index.html";
  app.start({}, {other});
  ASSERT_TRUE(app.wait_setup());
  auto nav = navigate_main(app, 5173);
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error(), "找不到主窗口。");
  fail_splash(app, "still told");
  ASSERT_EQ(app.dialogs().size(), 1u);
  EXPECT_EQ(app.dialogs()[0].text, "still told");
  EXPECT_TRUE(app.requests("eval").empty());
  show_main(app);
  EXPECT_TRUE(app.requests("show").empty());
}

TEST(MainWindowThreadsTest, CallsFromAWorkerReachTheMainLoop) {
  HeadlessApp app;
  app.start({}, {config::main_window_options()});
  ASSERT_TRUE(app.wait_setup());
  // Starting from a failure means the check below can pass only if the worker really stored a
  // success. The join makes that write visible here.
  Status result = fail("not run");
  std::thread worker([&] { result = navigate_main(app, 4000); });
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(app.window("main")->url, "http://127.0.0.1:4000/?desktop=1");
}

}  // namespace
}  // namespace quillory::shell
