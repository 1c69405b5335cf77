// The settings page opened by the shell over quillory:// under its policy, talking through the
// real bridge to the command dispatcher; a test may stand in for single commands.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/settings_window.h"
#include "support/temp_dir.h"

namespace quillory::platform::gtk::testing {

// Runs `expression` in the settings page (it may await) and returns its JSON value.
inline std::string probe_script(const std::string& key, const std::string& expression) {
  return "(async () => { let value, error = null; try { value = await (" + expression +
         "); } catch (e) { error = String(e); } quillory.invoke('__report', {key: '" + key +
         "', value: value === undefined ? null : value, error}); })();";
}

// Put into every settings document before its own scripts: notes each uncaught script error,
// unhandled rejection and policy violation in window.__problems.
inline constexpr const char* kProblemWatch = R"JS((() => {
  const problems = [];
  Object.defineProperty(window, '__problems', { value: problems });
  window.addEventListener('error', (e) => problems.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => problems.push('rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation',
    (e) => problems.push('policy: ' + e.effectiveDirective + ' ' + e.blockedURI));
})();)JS";

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    ASSERT_TRUE(h.show_splash());
    // Runs on the main thread right after the bridge put its scripts in place for the next
    // settings document.
    h.on_page_load([this](const PageLoad& load) {
      if (load.label != "settings" || load.phase != LoadPhase::started) return;
      WebKitWebView* view = app.web_view("settings");
      if (!view) return;
      auto* content = webkit_web_view_get_user_content_manager(view);
      if (!with_bridge_) webkit_user_content_manager_remove_all_scripts(content);
      WebKitUserScript* watch =
          webkit_user_script_new(kProblemWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, watch);
      webkit_user_script_unref(watch);
    });
    auto state = std::make_shared<shell::AppState>();
    state->service.workbench_dir = std::filesystem::path(QUILLORY_SOURCE_DIR) / "dev" / "workbench";
    state->service.jobs_dir = temp_.path() / "jobs";
    state->service.config_path = temp_.path() / "desktop.json";
    app.manage(state);
    core_ = shell::make_handlers(shell::default_services());
    h.on_invoke([this](Invocation call, Reply reply) {
      std::function<Result<Json>(const Invocation&)> answer;
      {
        std::lock_guard lock(stand_in_mutex_);
        if (held_.contains(call.command)) {
          held_[call.command].push_back(std::move(reply));
          return;
        }
        if (auto found = stand_ins_.find(call.command); found != stand_ins_.end())
          answer = found->second;
      }
      if (answer) return reply(answer(call));
      core_.invoke(app, std::move(call), std::move(reply));
    });
    // Loads of earlier windows stay recorded: wait for one more than before.
    const auto before = settings_loads(h.recorded());
    ASSERT_TRUE(shell::open_settings_window(app));
    ASSERT_TRUE(h.wait([&](const Recorded& r) { return settings_loads(r) > before; }));
    if (!wait_for_snapshot_) return;
    // The first snapshot has arrived once the key line left its markup text.
    ASSERT_TRUE(eventually([&] {
      return value("ready", "document.getElementById('key-status').textContent") !=
             "正在读取钥匙串…";
    }));
  }
  void TearDown() override {
    // Every case ran without a script error or a policy violation that it did not take out
    // itself.
    if (app.has_window("settings")) {
      EXPECT_EQ(evaluate("settings", "window.__problems"), nlohmann::json::array());
    }
    h.reset();
    if (app.has_window("settings"))
      main_call([&] { gtk_widget_destroy(GTK_WIDGET(app.gtk_window("settings"))); });
    EXPECT_TRUE(eventually([&] { return !app.has_window("settings"); }));
    if (auto state = shell::app_state(app)) core_.run_event(app, {RunEventKind::exit, 0});
    app.manage(nullptr);
  }

  static std::size_t settings_loads(const Recorded& r) {
    std::size_t n = 0;
    for (const auto& load : r.loads)
      n += load.label == "settings" && load.url == "quillory://localhost/settings.html" &&
           load.phase == LoadPhase::finished;
    return n;
  }

  nlohmann::json value(const std::string& key, const std::string& expression) {
    static int serial = 0;
    const std::string unique = key + std::to_string(++serial);
    run_script("settings", probe_script(unique, expression));
    auto report = h.wait_report(unique);
    EXPECT_TRUE(report.is_object()) << "no answer for " << expression;
    if (!report.is_object()) return nullptr;
    EXPECT_TRUE(report["error"].is_null()) << expression << ": " << report["error"];
    return report["value"];
  }

  // Answers `command` with `answer` instead of the dispatcher (set before SetUp or between
  // steps). A held command keeps its replies until release().
  void stand_in(const std::string& command, std::function<Result<Json>(const Invocation&)> answer) {
    std::lock_guard lock(stand_in_mutex_);
    stand_ins_[command] = std::move(answer);
  }
  void hold(const std::string& command) {
    std::lock_guard lock(stand_in_mutex_);
    held_[command];
  }
  // Settles every held call of `command` with `answer` and stops holding it.
  void release(const std::string& command, const Result<Json>& answer) {
    std::vector<Reply> replies;
    {
      std::lock_guard lock(stand_in_mutex_);
      replies = std::move(held_[command]);
      held_.erase(command);
    }
    for (auto& reply : replies) reply(answer);
  }
  // The page's calls so far, reports left out.
  std::vector<Invocation> calls() { return h.recorded().invocations; }

  Harness& h = Harness::get();
  GtkApp& app = h.app();
  quillory::testing::TempDir temp_;
  Handlers core_;
  // The problems noted so far, taken out of the page's list.
  nlohmann::json take_problems() { return evaluate("settings", "window.__problems.splice(0)"); }

  bool wait_for_snapshot_ = true;
  bool with_bridge_ = true;  // false: the page is loaded without the injected bridge
  std::mutex stand_in_mutex_;
  std::map<std::string, std::function<Result<Json>(const Invocation&)>> stand_ins_;
  std::map<std::string, std::vector<Reply>> held_;
};

}  // namespace quillory::platform::gtk::testing
