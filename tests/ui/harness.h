// One GtkApp per test process, run on the process's main thread; the tests run on a second
// thread and reach the app through its handle, as the core's worker threads do. Handlers record
// what the framework reports; a test can add its own reactions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_app.h"
#include "support/poll.h"

namespace quillory::platform::gtk::testing {

using namespace std::chrono_literals;

// What a test page sends with quillory.invoke('__report', {...}); the harness answers null.
inline constexpr std::string_view kReportCommand = "__report";

struct Recorded {
  std::vector<PageLoad> loads;
  std::vector<WindowEvent> window_events;
  std::vector<std::string> menu_ids;
  std::vector<TrayClick> tray_clicks;
  std::vector<RunEvent> run_events;
  std::vector<Invocation> invocations;  // every call but reports
  std::vector<nlohmann::json> reports;
};

class Harness {
 public:
  static Harness& get();

  GtkApp& app() { return *app_; }
  Handlers handlers();
  void attach(GtkApp& app) { app_ = &app; }

  // Reactions of the current test (cleared by reset()). Run on the main thread.
  void on_invoke(std::function<void(Invocation, Reply)> fn);
  void on_window_event(std::function<bool(const WindowEvent&)> fn);
  void on_menu(std::function<void(const std::string&)> fn);
  // The bridge's checks (unset: everything is allowed, every page hears events).
  using Navigation = std::function<NavigationVerdict(std::string_view label, std::string_view url,
                                                     bool new_window)>;
  void on_navigation(Navigation fn);
  // Runs right after the backend's own handling of a load step, e.g. its bridge scripts for
  // the next document are in place when a load starts.
  void on_page_load(std::function<void(const PageLoad&)> fn);
  void on_listen(std::function<bool(std::string_view label, std::string_view origin)> fn);
  void on_tray(std::function<void(const TrayClick&)> fn);
  void on_run_event(std::function<void(const RunEvent&)> fn);

  // Waits for the splash page in `main`, loading it again when another page is shown.
  bool show_splash();
  // Forgets the records (but the page loads) and the reactions.
  void reset();
  Recorded recorded();

  // Waits until pred(records) holds; false when `limit` passed first (a hang guard).
  bool wait(const std::function<bool(const Recorded&)>& pred,
            std::chrono::milliseconds limit = 30s);
  // The first report whose member "key" equals key; null when none arrived in time.
  nlohmann::json wait_report(const std::string& key, std::chrono::milliseconds limit = 30s);
  // Waits for the finished load of `url` in window `label`.
  bool wait_loaded(const std::string& label, const std::string& url,
                   std::chrono::milliseconds limit = 30s);

 private:
  template <class F>
  void record(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(recorded_);
    }
    cv_.notify_all();
  }

  GtkApp* app_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  Recorded recorded_;
  std::function<void(Invocation, Reply)> invoke_;
  std::function<bool(const WindowEvent&)> window_event_;
  std::function<void(const std::string&)> menu_;
  Navigation navigation_;
  std::function<bool(std::string_view, std::string_view)> listen_;
  std::function<void(const TrayClick&)> tray_;
  std::function<void(const PageLoad&)> page_load_;
  std::function<void(const RunEvent&)> run_event_;
};

// Runs fn on the main thread and returns its answer; any type of answer.
template <class F>
auto main_call(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    Harness::get().app().on_main([&] { fn(); });
  } else {
    std::optional<R> out;
    (void)Harness::get().app().on_main([&] {
      out.emplace(fn());
      return true;
    });
    return std::move(*out);
  }
}

// Polls cond on the test thread until it holds or `limit` passes (a hang guard, not a timing
// assertion).
using quillory::testing::eventually;

// Runs a script in a window's page (fire and forget).
void run_script(const std::string& label, const std::string& script);
// Evaluates `expression` in a window's page without the bridge and returns its value as JSON
// (null when it failed or took longer than `limit`; a promise is not awaited).
nlohmann::json evaluate(const std::string& label, const std::string& expression,
                        std::chrono::milliseconds limit = 20s);

// A window's pixels as the display shows them.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // rows top to bottom
  // Pixels within `tolerance` of the colour 0xRRGGBB in each channel.
  long count(std::uint32_t rgb, int tolerance = 6) const;
};
// Raises the window and reads its pixels from the display; when `png` is given also saves them.
// (Drawing the widget off screen instead would consume the web view's frame.)
Shot capture_window(const std::string& label, const std::string& png = {});
// Saves the whole screen as X shows it.
bool save_screen(const std::string& png);

// Folder for screenshots and other artefacts: <build>/ui-artifacts.
std::string artifacts_dir();

}  // namespace quillory::platform::gtk::testing
