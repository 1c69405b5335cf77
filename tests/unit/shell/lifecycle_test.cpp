/*
 * Drives the app's handlers on a headless app through start-up, page loads, window events and
 * exit. Tests adjust the replaceable services first, because the handlers are made from them when
 * the app starts. They then fire events as the platform would and read back the recorded requests,
 * scripts, dialogs and window states. The shared state exists only once the early start-up steps
 * have succeeded, so tests of failed starts check that it is absent. Service work runs beside the
 * loop, so results that arrive later are polled for, and state owned by the loop is read through
 * on_main().
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/app_config.h"
#include "lib/service/launch.h"
#include "lib/service/termination.h"
#include "lib/shell/main_window.h"
#include "lib/shell/menu.h"
#include "lib/shell/settings_window.h"
#include "shell_fixture.h"

namespace quillory::shell {
namespace {

using platform::LoadPhase;
using platform::WindowEventKind;
using quillory::testing::eventually;
using quillory::testing::ShellFixture;

using StartUpTest = ShellFixture;

TEST_F(StartUpTest, RunsItsStepsInOrderAndShowsTheWorkbench) {
  ASSERT_TRUE(start());
  // The LAN flag is read early because the menu needs it, and the secrets are migrated before the
  // service is started.
  EXPECT_EQ(calls_.get(), (std::vector<std::string>{"app_data_dir", "load_lan_flag desktop.json",
                                                    "migrate_secrets", "restart_service"}));
  EXPECT_TRUE(std::filesystem::is_directory(temp_ / "data" / "Quillory"));
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service.workbench_dir, temp_ / "resources" / "workbench");
  EXPECT_EQ(s->service.jobs_dir, temp_ / "data" / "Quillory" / "jobs");
  EXPECT_EQ(s->service.config_path, temp_ / "data" / "Quillory" / "desktop.json");
  EXPECT_FALSE(std::filesystem::exists(s->service.jobs_dir));  // created by the service launch only
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:5173/?desktop=1");
  // No second navigation: main is already on its way to that page. (The re-navigation waits
  // 10 ms here; this waits far longer.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app_.requests("navigate").size(), 1u);
  auto tray = app_.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quillory");
  EXPECT_EQ(tray->options.icon.rgba.size(), 4096u);
  EXPECT_TRUE(app_.dialogs().empty());
}

TEST_F(StartUpTest, TheDataFolderIsOwnerOnlyUnderUmaskZero) {
  // With a mask of zero the system strips no permission bits, so 0700 can only come from the code
  // that makes the folder. The mask belongs to the whole process and is put back before the first
  // assertion, since a failing one would leave the function.
  const mode_t old_mask = ::umask(0);
  auto started = start();
  ::umask(old_mask);
  ASSERT_TRUE(started);
  struct stat info {};
  ASSERT_EQ(::stat((temp_ / "data" / "Quillory").c_str(), &info), 0);
  // The mask 07777 drops the file type from the mode and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(StartUpTest, MenuAndTrayComeBeforeTheStateAndTheService) {
  ASSERT_TRUE(start());
  std::vector<std::string> ops;
  for (const auto& r : app_.requests())
    if (r.op == "set_app_menu" || r.op == "create_tray" || r.op == "navigate") ops.push_back(r.op);
  // This has to stop the test when entries are missing: begin() + 3 below would run past the end
  // of a shorter list.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 3),
            (std::vector<std::string>{"set_app_menu", "create_tray", "navigate"}));
}

TEST_F(StartUpTest, LanFlagSetsTheInitialMenuStates) {
  for (bool lan : {false, true}) {
    // Each pass needs an app of its own, as the menu states are set while an app starts. The flag
    // must be in place before that.
    platform::HeadlessApp app;
    lan_ = lan;
    app.set_resources_dir(temp_ / "resources");
    app.start(make_handlers(services_), {config::main_window_options()});
    ASSERT_TRUE(app.wait_setup());
    // One flag drives both items: the toggle is checked and the copy item enabled only when LAN is
    // on.
    EXPECT_EQ(*app.menu_item("toggle-lan").is_checked(), lan);
    EXPECT_EQ(*app.menu_item("copy-lan").is_enabled(), lan);
    EXPECT_EQ(app_state(app)->lan_item.id(), "toggle-lan");
    EXPECT_EQ(app_state(app)->copy_lan_item.id(), "copy-lan");
  }
}

TEST_F(StartUpTest, DataDirThatCannotBeCreatedEndsTheStart) {
  // A regular file stands where a parent folder is needed, so creating the directory below it
  // fails with "not a directory", even for a privileged user.
  std::ofstream(temp_ / "file") << "x";
  services_.app_data_dir = [this]() -> Result<std::filesystem::path> {
    return temp_ / "file" / "Quillory";
  };
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(state());
  EXPECT_EQ(app_.wait_exit(), 0);
  // The replaced function does not record itself, so an empty list shows that no later service
  // step ran.
  EXPECT_EQ(calls_.get(), std::vector<std::string>{});
}

// Refuses one platform request per app. The state is missing in each case, so it is made only
// after resources, menu and tray have succeeded.
TEST_F(StartUpTest, EachEarlyFailureEndsTheStartWithItsText) {
  struct Case {
    const char* op;
    const char* text;
  } cases[] = {{"resources_dir", "no resources"},
               {"set_app_menu", "menu refused"},
               {"create_tray", "tray refused"}};
  for (const auto& c : cases) {
    platform::HeadlessApp app;
    app.set_resources_dir(temp_ / "resources");
    app.refuse(c.op, "", c.text);
    app.start(make_handlers(services_), {config::main_window_options()});
    auto result = app.wait_setup();
    ASSERT_FALSE(result) << c.op;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_FALSE(app_state(app));
    EXPECT_EQ(app.wait_exit(), 0);
  }
  // Here looking up the folder fails, not creating it, and the text must come through unchanged.
  services_.app_data_dir = []() -> Result<std::filesystem::path> {
    return fail("无法定位 Application Support。");
  };
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法定位 Application Support。");
}

TEST_F(StartUpTest, ServiceFailureIsShownAndTheAppStaysOpen) {
  spawn_result_ = fail("找不到 Node.js。请安装 Node 20+，或使用已内置 Node 的正式版应用。");
  // Counts the runs of the tray refresher, which has to start even though the service did not.
  std::atomic<int> refresher_runs{0};
  services_.tray_refresher = [&](platform::App&, std::stop_token) { ++refresher_runs; };
  ASSERT_TRUE(start());
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->service.port.get(), 0);
  auto dialogs = app_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Quillory");
  EXPECT_EQ(dialogs[0].text, "找不到 Node.js。请安装 Node 20+，或使用已内置 Node 的正式版应用。");
  // The error goes to two places: the dialog, and one script for the splash.
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_TRUE(app_.requests("navigate").empty());
  EXPECT_TRUE(eventually([&] { return refresher_runs == 1; }));
  EXPECT_FALSE(app_.exited());
}

TEST_F(StartUpTest, RefusedNavigationIsShownOnTheSplash) {
  // Both ways of changing the page are refused, so the service is up but main cannot leave the
  // splash. This is not a start-up failure: start() still succeeds.
  app_.refuse("navigate", "main");
  app_.refuse("eval", "main", "webview gone");
  ASSERT_TRUE(start());
  auto dialogs = app_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "webview gone");
}

// The start-up step returns before the service answers: the loop keeps answering (menus, the
// tray, posted work) and main goes to the workbench once the start comes back.
TEST_F(StartUpTest, TheLoopAnswersWhileTheServiceStarts) {
  std::atomic<bool> release{false};
  // Keeps the original function by value, because the member is overwritten on the next line and
  // the wrapper calls the original later.
  auto spawn = services_.restart_service;
  services_.restart_service = [&release, spawn](platform::App& app, std::stop_token stop) {
    // The stop token is checked as well, so the task can end if an assertion fails before the
    // release.
    while (!release && !stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return spawn(app, stop);
  };
  started_ = true;
  // The app is started by hand so that the test can look around while the service call is still
  // held.
  app_.start(make_handlers(services_), {config::main_window_options()});
  ASSERT_TRUE(app_.wait_setup());
  // The wrapper waits before it calls the recording function, so "migrate_secrets" as the last
  // entry means the start has reached the held step.
  ASSERT_TRUE(eventually(
      [&] { return !calls_.get().empty() && calls_.get().back() == "migrate_secrets"; }));
  // The service is still starting: the loop runs posted work and the tray's clicks all the same.
  EXPECT_TRUE(app_.on_main([] { return true; }));
  // Hiding main and bringing it back by a tray click both need a free loop.
  app_.fire_window_event("main", WindowEventKind::close_requested);
  EXPECT_FALSE(app_.window("main")->visible);
  app_.fire_tray_click({"main", platform::MouseButton::left, platform::ButtonState::down});
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_TRUE(app_.requests("navigate").empty());
  release = true;
  ASSERT_TRUE(eventually([&] { return !app_.requests("navigate").empty(); }));
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:5173/?desktop=1");
}

// Quitting while the service starts stops the start: nothing is shown, the service is stopped,
// the app ends.
TEST_F(StartUpTest, AQuitDuringTheServiceStartEndsItQuietly) {
  std::atomic<bool> waiting{false}, saw_quit{false};
  services_.restart_service = [&](platform::App& app,
                                  std::stop_token stop) -> Result<std::uint16_t> {
    // Watches the token that belongs to the service state, which is separate from the task's own
    // stop token. The wait ends on either one, and saw_quit records whether it was the service's.
    auto quit = app_state(app)->service.ending.get_token();
    waiting = true;
    while (!quit.stop_requested() && !stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_quit = quit.stop_requested();
    // This text marks a start that was stopped on purpose, so it must not turn into an error
    // dialog.
    return fail(std::string(service::kLaunchStopped));
  };
  // The real function is used here, so that quitting reaches the service's own stop source.
  services_.end_service = service::end_service;
  started_ = true;
  app_.start(make_handlers(services_), {config::main_window_options()});
  ASSERT_TRUE(app_.wait_setup());
  // Quitting earlier could end the app before the service step had begun, and the test would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  app_.request_exit(0);
  EXPECT_EQ(app_.wait_exit(), 0);
  EXPECT_TRUE(saw_quit);
  EXPECT_TRUE(app_.dialogs().empty());
  EXPECT_TRUE(app_.requests("navigate").empty());
}

// A start that fails before the splash has finished loading: the splash's status line gets the
// error once it has loaded.
TEST_F(StartUpTest, AnErrorFromBeforeTheSplashLoadedReachesItsStatusLine) {
  spawn_result_ = fail("工作台启动超时。请确认本机已安装 Node 20+。");
  ASSERT_TRUE(start());
  const auto status = splash_status_script("工作台启动超时。请确认本机已安装 Node 20+。");
  // The script is sent at once, when the splash may not be able to run it yet, and sent again when
  // the splash finishes loading. That makes two identical scripts.
  ASSERT_EQ(scripts(), std::vector<std::string>{status});
  app_.fire_page_load("main", "quillory://localhost/index.html");
  EXPECT_EQ(scripts(), (std::vector<std::string>{status, status}));
  app_.fire_page_load("main", "https://example.com/");  // not the splash
  EXPECT_EQ(scripts().size(), 2u);
}

using PageLoadTest = ShellFixture;

TEST_F(PageLoadTest, SplashFinishingAfterTheServiceIsUpGoesToTheWorkbench) {
  // A failed start leaves main on the splash, so any navigation seen below comes from the
  // page-load handler.
  spawn_result_ = fail("later");
  ASSERT_TRUE(start());
  // Only the ready port allows the navigation. The plain port is set while the service cannot
  // answer yet, and going there would show an error page.
  state()->service.port.set(6001);  // started, not answering yet
  app_.fire_page_load("main", "quillory://localhost/index.html");
  EXPECT_TRUE(app_.requests("navigate").empty());
  state()->service.ready_port.set(6001);
  app_.fire_page_load("main", "quillory://localhost/index.html", LoadPhase::started);
  EXPECT_TRUE(app_.requests("navigate").empty());  // only the end of a load counts
  app_.fire_page_load("settings", "quillory://localhost/index.html");
  EXPECT_TRUE(app_.requests("navigate").empty());  // only the main window counts
  app_.fire_page_load("main", "quillory://localhost/index.html");
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:6001/?desktop=1");
}

// Param: whether the settings window lies over main when the workbench page finishes loading.
class CoverOnLoad : public ShellFixture, public ::testing::WithParamInterface<bool> {};

// The flag must match reality after the load: it is set again when the settings window lies over
// main, and a stale one is cleared.
TEST_P(CoverOnLoad, WorkbenchPageFinishingRefreshesTheCover) {
  const bool covering = GetParam();
  ASSERT_TRUE(start());
  // Main is on its way to the workbench once the service is up.
  ASSERT_TRUE(eventually([&] { return !app_.requests("navigate").empty(); }));
  if (covering) {
    // Main gets a known place and size before the settings window opens over it.
    app_.set_geometry("main", {100, 100}, {1440, 922});
    ASSERT_TRUE(open_settings_window(app_));
  } else {
    app_.on_main([&] { state()->settings_covering = true; });  // left from the page before
  }
  // Both counts are taken after the preparation, because opening the settings window may itself
  // navigate or run scripts.
  const auto navigations = app_.requests("navigate").size();
  const auto scripts_before = scripts().size();
  app_.fire_page_load("main", "http://127.0.0.1:5173/?desktop=1");
  EXPECT_EQ(app_.requests("navigate").size(), navigations);
  EXPECT_EQ(app_.on_main([&] { return state()->settings_covering; }), covering);
  if (covering) {
    // The fresh page gets the mark again.
    ASSERT_EQ(scripts().size(), scripts_before + 1);
    EXPECT_EQ(scripts().back(),
              "document.documentElement.classList.toggle('settings-covered', true)");
  } else {
    // A fresh page has no mark to clear: no script runs.
    EXPECT_EQ(scripts().size(), scripts_before);
  }
}

// Runs the test with false and true, and names the runs after the parameter.
INSTANTIATE_TEST_SUITE_P(PageLoadTest, CoverOnLoad, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Covered" : "Uncovered"; });

TEST_F(PageLoadTest, AnotherHostIsSentBackToTheWorkbench) {
  ASSERT_TRUE(start());
  app_.fire_page_load("main", "http://localhost:5173/", LoadPhase::started);
  app_.fire_page_load("main", "http://localhost:5173/");
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:5173/?desktop=1");
  EXPECT_EQ(app_.requests("navigate").size(), 2u);
}

// Main is sent to the workbench once per start; a page it left finishing late does not load the
// workbench again, a page it went to afterwards does.
struct LoadCase {
  const char* what;
  std::vector<std::pair<std::string, LoadPhase>> loads;  // after the start
  // The expected total, with the navigation made by the start included.
  std::size_t navigations;
};

class WorkbenchLoads : public ShellFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(WorkbenchLoads, AgainOnlyWhenMainWentElsewhere) {
  // The page-load handler's decisions alone: the start's own second look stays out of the way.
  services_.renavigate_delay = std::chrono::hours(1);
  ASSERT_TRUE(start());
  // The events are fired in the order listed; a started load of another page is what tells the
  // handler that main has left the workbench.
  for (const auto& [url, phase] : GetParam().loads) app_.fire_page_load("main", url, phase);
  EXPECT_EQ(app_.requests("navigate").size(), GetParam().navigations);
  EXPECT_EQ(app_.window("main")->url, "http://127.0.0.1:5173/?desktop=1");
}

// When the splash starts again, main has left the workbench, so its finish sends main back: one
// navigation from the start plus one makes 2. When only its finish arrives, the splash is the page
// main was already leaving, and the total stays 1. A started load with an empty address does not
// count as leaving, but the workbench on another port does.
INSTANTIATE_TEST_SUITE_P(
    PageLoads, WorkbenchLoads,
    ::testing::Values(LoadCase{"the splash finishes after main was sent on",
                               {{"quillory://localhost/index.html", LoadPhase::finished}},
                               1},
                      LoadCase{"the workbench page starts and finishes",
                               {{"http://127.0.0.1:5173/?desktop=1", LoadPhase::started},
                                {"quillory://localhost/index.html", LoadPhase::finished},
                                {"http://127.0.0.1:5173/?desktop=1", LoadPhase::finished}},
                               1},
                      LoadCase{"a load without an address starts, then the splash finishes",
                               {{"", LoadPhase::started},
                                {"quillory://localhost/index.html", LoadPhase::finished}},
                               1},
                      LoadCase{"the splash is loaded again later",
                               {{"quillory://localhost/index.html", LoadPhase::started},
                                {"quillory://localhost/index.html", LoadPhase::finished}},
                               2},
                      LoadCase{"the workbench of an older port starts",
                               {{"http://127.0.0.1:4000/?desktop=1", LoadPhase::started},
                                {"quillory://localhost/index.html", LoadPhase::finished}},
                               2}),
    [](const auto& test) {
      std::string name = test.param.what;
      // Test names may hold only letters, digits and underscores, so each other character is
      // replaced. The cast is needed because isalnum() is undefined for negative char values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

using WindowEventTest = ShellFixture;

TEST_F(WindowEventTest, ClosingMainHidesItAndTheAppKeepsRunning) {
  ASSERT_TRUE(start());
  // A true result means that the handler took over the close, so the window is hidden and not
  // destroyed.
  EXPECT_TRUE(app_.fire_window_event("main", WindowEventKind::close_requested));
  auto w = app_.window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  // Hiding main also takes the cover mark off the page, so it does not come back dimmed.
  EXPECT_EQ(scripts().back(),
            "document.documentElement.classList.toggle('settings-covered', false)");
  EXPECT_FALSE(app_.exited());
  EXPECT_TRUE(app_.tray("main"));
}

TEST_F(WindowEventTest, OtherWindowsCloseNormally) {
  ASSERT_TRUE(start());
  platform::WindowOptions settings;
  settings.label = "settings";
  settings.url = "settings.html";
  ASSERT_TRUE(app_.create_window(settings));
  // False lets the close go ahead, and the window is gone afterwards.
  EXPECT_FALSE(app_.fire_window_event("settings", WindowEventKind::close_requested));
  EXPECT_FALSE(app_.window("settings"));
}

TEST_F(WindowEventTest, ReopenShowsUnminimizesAndFocuses) {
  ASSERT_TRUE(start());
  // The window is hidden and then minimized, so reopening has to undo both before the focus is of
  // any use.
  app_.fire_window_event("main", WindowEventKind::close_requested);
  app_.set_minimized("main", true);
  app_.fire_reopen();
  auto w = app_.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
}

TEST_F(WindowEventTest, TrayLeftClickShowsMainRightClickDoesNot) {
  ASSERT_TRUE(start());
  // Main is hidden first, so that a click which shows it can be told from one that does nothing.
  app_.fire_window_event("main", WindowEventKind::close_requested);
  app_.fire_tray_click({"main", platform::MouseButton::right, platform::ButtonState::up});
  EXPECT_FALSE(app_.window("main")->visible);
  app_.fire_tray_click({"main", platform::MouseButton::left, platform::ButtonState::down});
  EXPECT_TRUE(app_.window("main")->visible);
}

using RunEventTest = ShellFixture;

TEST_F(RunEventTest, ExitRequestedAndExitEachStopTheServiceAndRemoveThePidFile) {
  ASSERT_TRUE(start());
  auto pid_file = service::sidecar_pid_path(state()->service);
  // The pid file is written by hand, since the service start is replaced and launches no process.
  std::filesystem::create_directories(pid_file.parent_path());
  std::ofstream(pid_file) << "4242";
  app_.request_exit(0);
  EXPECT_EQ(app_.wait_exit(), 0);
  auto calls = calls_.get();
  // One call comes from the exit request and one from the exit itself, so ending the service must
  // tolerate being done twice.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "end_service"), 2);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

// The start fails before the state is made, and the exit handlers still run. They must cope with
// the missing state and leave the service alone.
TEST_F(RunEventTest, ExitBeforeTheStateExistsDoesNothing) {
  std::ofstream(temp_ / "file") << "x";
  services_.app_data_dir = [this]() -> Result<std::filesystem::path> {
    return temp_ / "file" / "Quillory";
  };
  ASSERT_FALSE(start());
  EXPECT_EQ(app_.wait_exit(), 0);
  auto calls = calls_.get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "end_service"), 0);
}

TEST_F(RunEventTest, RefusedCommandNeverReachesTheDispatcher) {
  std::atomic<int> dispatched{0};
  // Replaces the dispatcher with one that counts and answers null, so a refusal can be told from a
  // command that ran and failed.
  services_.invoke = [&](platform::App&, platform::Invocation, platform::Reply reply) {
    ++dispatched;
    reply(platform::Json(nullptr));
  };
  ASSERT_TRUE(start());
  // The main window now shows the workbench page: settings commands are refused there.
  auto refused = app_.fire_invoke("main", "get_desktop_state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(dispatched, 0);
  // The refusal depends on the command: opening the settings window is allowed from the same page.
  auto allowed = app_.fire_invoke("main", "open_settings");
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(dispatched, 1);
  // The command refused above is accepted once the call comes from the app's own pages, so the
  // window label alone does not decide.
  auto embedded = app_.fire_invoke("main", "get_desktop_state", nlohmann::json::object(),
                                   std::string("quillory://localhost"));
  EXPECT_TRUE(embedded);
  EXPECT_EQ(dispatched, 2);
}

}  // namespace
}  // namespace quillory::shell
