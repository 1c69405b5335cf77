// What the menu items do, on the headless app with a hand-made AppState; and the tray's busy
// rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/lan_address.h"
#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/menu.h"
#include "lib/shell/menu_commands.h"
#include "lib/shell/tray_status.h"
#include "platform/headless/headless_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace quillory::shell {
namespace {

using platform::DialogMode;
using platform::HeadlessApp;

// One running app with the menu and an AppState whose port slot holds `port`.
struct MenuApp {
  // The menu must be installed before the item handles are fetched, and the state is filled in
  // before it is handed to the app. A port of 0 stands for a service that is not running yet.
  explicit MenuApp(const std::filesystem::path& root, std::uint16_t port,
                   std::vector<platform::WindowOptions> windows = {config::main_window_options()}) {
    app.start({}, std::move(windows));
    EXPECT_TRUE(app.wait_setup());
    EXPECT_TRUE(app.set_app_menu(app_menu_model(false)));
    state = std::make_shared<AppState>();
    state->service.workbench_dir = root / "workbench";
    state->service.jobs_dir = root / "data" / "jobs";
    state->service.config_path = root / "data" / "desktop.json";
    state->lan_item = app.menu_item("toggle-lan");
    state->copy_lan_item = app.menu_item("copy-lan");
    state->service.port.set(port);
    app.manage(state);
    // Taken last, so that ops() leaves out the requests made while the window and the menu were
    // set up.
    first = app.requests().size();
  }
  // Waits for the app to finish before the members are destroyed, so the main loop is not left
  // running on them.
  ~MenuApp() {
    app.request_exit(0);
    app.wait_exit();
  }
  // Runs the command on the main loop, as the framework does.
  void choose(std::string_view id) {
    // The lambda refers to the local id, and callers inspect the results straight afterwards, so
    // both rely on on_main having run it before returning.
    app.on_main([&] { on_menu_command(app, id); });
  }
  // The requests since set-up, as "op target".
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    auto all = app.requests();
    // For a dialog the target is its title, so an entry reads "message_dialog 检查更新", while a
    // window request reads "show main".
    for (std::size_t i = first; i < all.size(); ++i) out.push_back(all[i].op + " " + all[i].target);
    return out;
  }

  HeadlessApp app;
  std::shared_ptr<AppState> state;
  std::size_t first = 0;
};

// Each case gets a fresh app, differing in port, in whether the main window exists and in whether
// the script is refused. The whole request sequence is compared, so an extra or reordered request
// fails the test too.
TEST(MenuCommandTest, CheckUpdateBringsMainForwardThenCallsThePageHookOrSaysWhyNot) {
  platform::WindowOptions other;
  other.label = "other";
  struct Case {
    const char* what;
    std::uint16_t port;
    bool main_window;
    bool eval_refused;
    std::vector<std::string> after_show;  // the requests after show, unminimize, focus
    const char* dialog;                   // titled "检查更新", not blocking; empty: none
  } cases[] = {
      {"no service yet",
       0,
       true,
       false,
       {"message_dialog 检查更新"},
       "本机工作台尚未连接，请稍后再检查更新。"},
      {"page hook called", 5173, true, false, {"eval main"}, ""},
      {"page refuses the script",
       5173,
       true,
       true,
       {"eval main", "message_dialog 检查更新"},
       "工作台页面尚未就绪，请稍后再试。"},
      {"no main window",
       5173,
       false,
       false,
       {"message_dialog 检查更新"},
       "找不到主窗口，无法检查更新。"},
  };
  quillory::testing::TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MenuApp m(temp.path(), c.port,
              c.main_window ? std::vector<platform::WindowOptions>{config::main_window_options()}
                            : std::vector<platform::WindowOptions>{other});
    if (c.eval_refused) m.app.refuse("eval", "main", "not ready");
    m.choose("check-update");
    std::vector<std::string> expected;
    // The window comes forward even when the service is not connected: port 0 expects show,
    // unminimize and focus on main, then the dialog. Without a main window none of the three is
    // expected, and the dialog is the only request.
    if (c.main_window) expected = {"show main", "unminimize main", "focus main"};
    expected.insert(expected.end(), c.after_show.begin(), c.after_show.end());
    EXPECT_EQ(m.ops(), expected);
    auto dialogs = m.app.dialogs();
    if (*c.dialog) {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].title, "检查更新");
      EXPECT_EQ(dialogs[0].text, c.dialog);
      EXPECT_EQ(dialogs[0].mode, DialogMode::nonblocking);
    } else {
      EXPECT_TRUE(dialogs.empty());
      // Asserted first because the next line dereferences the window.
      ASSERT_TRUE(m.app.window("main"));
      EXPECT_EQ(m.app.window("main")->scripts.back(), kUpdateHookScript);
    }
  }
}

// A failed save of desktop.json is reported and the running service is left alone: no restart,
// the port slot unchanged. The marks go back to what that service was started with, so the menu
// never says off while it listens on every interface (nor on while it does not).
TEST(MenuCommandTest, ToggleLanWithAFailedSaveReportsItAndShowsWhatTheServiceListensOn) {
  // Both directions are tried, since the restored mark has to follow the running service and not a
  // fixed value. With running_lan true the user's click has cleared the mark, and the failure must
  // set it again.
  for (const bool running_lan : {true, false}) {
    SCOPED_TRACE(running_lan ? "service on every interface, user turns LAN off"
                             : "service on loopback, user turns LAN on");
    quillory::testing::TempDir temp;
    // With a regular file named "data", the path data/desktop.json cannot be created. This makes
    // the save fail whatever permissions the test runs with, which a read-only folder would not do
    // for root.
    std::ofstream(temp / "data") << "a file where the data folder should be";
    MenuApp m(temp.path(), 5173);
    // The slot holds what the service was started with, while the menu mark below is set to the
    // opposite, the state in which the command finds it after a click.
    m.state->service.lan.set(running_lan);
    ASSERT_TRUE(m.app.set_menu_item_checked("toggle-lan", !running_lan));  // flipped by the user
    ASSERT_TRUE(m.app.set_menu_item_enabled("copy-lan", running_lan));
    m.choose("toggle-lan");
    // The report may arrive after choose has returned, so the test polls for it instead of
    // checking at once.
    ASSERT_TRUE(quillory::testing::eventually([&] { return !m.app.dialogs().empty(); }));
    auto dialogs = m.app.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Quillory");
    EXPECT_FALSE(dialogs[0].text.empty());
    EXPECT_EQ(dialogs[0].mode, DialogMode::blocking);
    // Together these show that no restart took place: the port is still 5173, no child process was
    // stored and the window was not sent to another page.
    EXPECT_EQ(m.state->service.port.get(), 5173);
    EXPECT_FALSE(m.state->service.child.get());
    EXPECT_TRUE(m.app.requests("navigate").empty());
    // Read without a further wait, so the marks have to be restored before the dialog is
    // requested; otherwise this check could run too early.
    EXPECT_EQ(m.app.menu_item("toggle-lan").is_checked(), running_lan);
    EXPECT_EQ(m.app.menu_item("copy-lan").is_enabled(), running_lan);
  }
}

TEST(MenuCommandTest, CopyLanPutsExactlyTheAddressOnTheClipboardOrSaysThereIsNone) {
  quillory::testing::TempDir temp;
  // Whether an address exists depends on the machine running the test, so the expected values
  // below are derived from this result. On a machine without one, the cases with a service expect
  // the same message as the case without.
  const auto origin = lan_origin(5173);
  struct Case {
    const char* what;
    std::uint16_t port;
    bool clipboard_refused;
    std::vector<std::string> clipboard;
    std::string dialog;
  } cases[] = {
      {"no service yet", 0, false, {}, std::string(kNoLanAddress)},
      {"a service", 5173, false,
       origin ? std::vector<std::string>{*origin} : std::vector<std::string>{},
       origin ? "" : std::string(kNoLanAddress)},
      {"clipboard refused", 5173, true, {}, origin ? "no clipboard" : std::string(kNoLanAddress)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MenuApp m(temp.path(), c.port);
    // The refusal text is expected as the dialog text, but only if there was an address to copy.
    // Without one the command reports that first, and the refusal plays no part.
    if (c.clipboard_refused) m.app.refuse("write_clipboard", "", "no clipboard");
    m.choose("copy-lan");
    EXPECT_EQ(m.app.clipboard(), c.clipboard);
    auto dialogs = m.app.dialogs();
    if (c.dialog.empty()) {
      EXPECT_TRUE(dialogs.empty());
    } else {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].title, "Quillory");
      EXPECT_EQ(dialogs[0].text, c.dialog);
    }
  }
}

// Four statuses count as busy: queued, submitting, processing and waiting. One such job is enough,
// so done, failed, waiting gives true. The match is exact, which rules out "Queued" and "queued ".
// Answers of another shape, such as a bare array, null or a "jobs" that is not an array, must give
// false and not throw.
TEST(JobsBusyTest, OnlyAJobStillBeingWorkedOnCounts) {
  struct Case {
    const char* answer;
    bool busy;
  } cases[] = {
      {R"({"jobs":[{"status":"queued"}]})", true},
      {R"({"jobs":[{"status":"submitting"}]})", true},
      {R"({"jobs":[{"status":"processing"}]})", true},
      {R"({"jobs":[{"status":"waiting"}]})", true},
      {R"({"jobs":[{"status":"done"},{"status":"failed"},{"status":"waiting"}]})", true},
      {R"({"jobs":[{"status":"done"},{"status":"failed"}]})", false},
      {R"({"jobs":[{"status":"Queued"},{"status":"queued "},{"status":1}]})", false},
      {R"({"jobs":[{"state":"queued"},"queued",["queued"],null]})", false},
      {R"({"jobs":[]})", false},
      {R"({"jobs":{"status":"queued"}})", false},
      {R"({"jobs":"queued"})", false},
      {R"({"status":"queued"})", false},
      {R"([{"status":"queued"}])", false},
      {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jobs_busy(nlohmann::json::parse(c.answer)), c.busy) << c.answer;
}

}  // namespace
}  // namespace quillory::shell
