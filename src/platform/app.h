// The seam: what the core asks of a desktop webview framework. The core includes only this
// folder's headers; each backend (gtk/, headless/, later cocoa/) implements the *_impl hooks.
//
// Thread map. The main loop (GTK's main thread; the headless backend's loop thread) runs every
// handler and makes every change on screen (windows, menus and their marks, the tray); it never
// waits on the outside world. Task threads (start_task, one per task, each with a stop token)
// do what waits: service launches, the settings commands, the provider probe, update checks
// and installs, the tray status refresher; they touch shared state only through its own locks
// (service/service_state.h gives their order; the settings stores have one writer each) and the
// screen only through the loop. Long-lived threads outside the tasks: the login shell lookup
// (lib/service, stopped at the quit), the keyring call thread (host/linux, one for all
// Secret Service calls; a waiting caller gives up at its limit or at the quit), the group
// guard spawner (host/linux, forks the guards that end the service with the app) and reapers
// (detached, each collects one process that outlived its KILL); none of them touches the app.
// Results come back three ways: a command's Reply settles once, from its task; a task posts
// its outcome (post, or post_after for a timer) and the loop applies it in one place; a task
// asks the loop and waits for the answer (on_main, as every request below does off the loop).
// At the quit the windows go first, then every task is asked to stop and joined.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/types.h"

namespace quillory::platform {

class App;

// Callbacks the core registers. All of them run on the main thread.
struct Handlers {
  // The start-up step, once, when the event loop is ready and the configured windows exist.
  // An error ends the application (run_app returns it).
  std::function<Status(App&)> setup;
  std::function<void(App&, const PageLoad&)> page_load;
  // Returns true to refuse a close request (other events ignore the answer).
  std::function<bool(App&, const WindowEvent&)> window_event;
  std::function<void(App&, const std::string& item_id)> menu;
  std::function<void(App&, const TrayClick&)> tray;
  std::function<void(App&, const RunEvent&)> run_event;
  std::function<void(App&, Invocation, Reply)> invoke;

  // The bridge's checks, asked by the backend; unset, each allows everything.
  // Whether the page in window `label` showing `origin` may call `command`; asked before the
  // call's arguments are read. An error refuses the call with its text.
  std::function<Status(App&, std::string_view label, std::string_view origin,
                       std::string_view command)>
      permit;
  // Whether that page may receive events.
  std::function<bool(App&, std::string_view label, std::string_view origin)> may_listen;
  // Where a navigation of the window's top page may go; `new_window` for a request to open
  // a window (window.open, a link with a target).
  std::function<NavigationVerdict(App&, std::string_view label, std::string_view url,
                                  bool new_window)>
      navigation;
};

// Handle of a menu item by id; reads and writes go through the app.
class MenuItemHandle {
 public:
  MenuItemHandle() = default;
  MenuItemHandle(App* app, std::string id) : app_(app), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  Result<bool> is_checked() const;
  Status set_checked(bool checked) const;
  Result<bool> is_enabled() const;
  Status set_enabled(bool enabled) const;

 private:
  App* app_ = nullptr;
  std::string id_;
};

// The application handle. Every public request may be called from any thread: on the main
// thread it runs at once; elsewhere it is forwarded to the main loop and the caller waits for
// its answer. Never call one while holding a lock that a main-thread handler may take.
class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  virtual ~App();

  // Windows, by label.
  bool has_window(std::string_view label);
  Status create_window(const WindowOptions& options);
  Status navigate(std::string_view label, std::string_view url);
  Status eval(std::string_view label, std::string_view script);
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status unminimize(std::string_view label);
  Status minimize(std::string_view label);
  Status focus(std::string_view label);
  Result<bool> is_visible(std::string_view label);
  Result<bool> is_minimized(std::string_view label);
  Result<Position> outer_position(std::string_view label);
  Result<Size> outer_size(std::string_view label);
  Status set_outer_position(std::string_view label, Position position);
  // Resizes so the outer frame gets this size (physical pixels), as far as the window's
  // minimum size allows.
  Status set_outer_size(std::string_view label, Size size);
  // The work area of the monitor the window is on (the primary one while it is not shown),
  // physical pixels.
  Result<WorkArea> work_area(std::string_view label);
  // Whether the window system has placed the window with its frame (its outer size is final).
  bool frame_known(std::string_view label);
  DisplayServer display_server();
  // Whether the window system honours minimising: something on screen (a task bar, a dock)
  // keeps a minimised window reachable. Sway, for one, ignores the request.
  bool minimize_honoured();

  // Menus: the application menu replaces the framework's default one.
  Status set_app_menu(const std::vector<MenuItem>& items);
  MenuItemHandle menu_item(std::string id) { return MenuItemHandle(this, std::move(id)); }
  Result<bool> menu_item_checked(std::string_view id);
  Status set_menu_item_checked(std::string_view id, bool checked);
  Result<bool> menu_item_enabled(std::string_view id);
  Status set_menu_item_enabled(std::string_view id, bool enabled);

  // Tray.
  Status create_tray(const TrayOptions& options);
  bool has_tray(std::string_view id);
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip);
  // Whether a tray host shows the tray at this moment (a status notifier host or a system tray).
  bool tray_shown(std::string_view id);

  // A message dialog with one confirming button. Blocking returns once it is dismissed.
  void message_dialog(std::string_view title, std::string_view text, DialogMode mode);

  // Delivers an event with a JSON payload to the listeners of one window's page, members in the
  // order they were built. A page that may not listen for events gets nothing.
  Status emit(std::string_view label, std::string_view event, const Json& payload);

  Status write_clipboard(std::string_view text);

  // Asks the application to quit: the run-event handler sees exit requested, then exit.
  void request_exit(int code);
  // Quits like request_exit(0), then starts the executable again, or runs `command` (program
  // path first) in its place when one is given.
  void restart(std::vector<std::string> command = {});
  // The command the last restart asked for; empty: the executable itself.
  std::vector<std::string> restart_command() const;

  Result<std::filesystem::path> resources_dir();
  Result<std::filesystem::path> executable_path();
  // Origin of the embedded pages ("quillory://localhost" on the desktop backends).
  virtual std::string embedded_origin() const = 0;

  // Managed state: one shared object, set once at start-up, reachable from every thread.
  void manage(std::shared_ptr<void> state);
  std::shared_ptr<void> managed() const;
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(managed());
  }

  // Background tasks owned by the app (re-navigation, tray refresher, the update commands). Each
  // runs on its own thread and sees a stop token; a finished task leaves nothing behind.
  // stop_tasks(), which a backend calls once its loop has ended, asks every running task to
  // stop and waits for them, so no task outlives the handle it uses; later starts are refused.
  // Returns false when the task cannot start (no thread, or the tasks were stopped).
  bool start_task(std::function<void(std::stop_token)> work);
  void stop_tasks();
  // The tasks started and not yet finished.
  std::size_t running_tasks() const;
  // Sleeps unless asked to stop first; false means: stop now.
  static bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

  // The main loop. post() queues a task and returns false when the loop is gone; a task that is
  // dropped unrun releases what it captured.
  virtual bool post(std::function<void()> task) = 0;
  // A loop timer: runs `task` on the main thread once `delay` has passed (never earlier), unless
  // the loop ends first (the task is then released unrun). No thread waits meanwhile.
  virtual bool post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Runs fn on the main thread and returns its answer (at once when already there).
  template <class F>
  auto on_main(F&& fn) -> decltype(fn());

  // What a hook answers for an unknown label: this text, then the label.
  static constexpr std::string_view kWindowNotFound = "window not found: ";

 protected:
  // Hooks, always called on the main thread. An unknown label is an error (kWindowNotFound).
  virtual bool has_window_impl(std::string_view label) = 0;
  virtual Status create_window_impl(const WindowOptions& options) = 0;
  virtual Status navigate_impl(std::string_view label, std::string_view url) = 0;
  virtual Status eval_impl(std::string_view label, std::string_view script) = 0;
  virtual Status show_impl(std::string_view label) = 0;
  virtual Status hide_impl(std::string_view label) = 0;
  virtual Status unminimize_impl(std::string_view label) = 0;
  virtual Status minimize_impl(std::string_view label) = 0;
  virtual Status focus_impl(std::string_view label) = 0;
  virtual Result<bool> is_visible_impl(std::string_view label) = 0;
  virtual Result<bool> is_minimized_impl(std::string_view label) = 0;
  virtual Result<Position> outer_position_impl(std::string_view label) = 0;
  virtual Result<Size> outer_size_impl(std::string_view label) = 0;
  virtual Status set_outer_position_impl(std::string_view label, Position position) = 0;
  virtual Status set_outer_size_impl(std::string_view label, Size size) = 0;
  virtual Result<WorkArea> work_area_impl(std::string_view label) = 0;
  virtual bool frame_known_impl(std::string_view label) = 0;
  virtual DisplayServer display_server_impl() = 0;
  virtual bool minimize_honoured_impl() = 0;
  virtual Status set_app_menu_impl(const std::vector<MenuItem>& items) = 0;
  virtual Result<bool> menu_item_checked_impl(std::string_view id) = 0;
  virtual Status set_menu_item_checked_impl(std::string_view id, bool checked) = 0;
  virtual Result<bool> menu_item_enabled_impl(std::string_view id) = 0;
  virtual Status set_menu_item_enabled_impl(std::string_view id, bool enabled) = 0;
  virtual Status create_tray_impl(const TrayOptions& options) = 0;
  virtual bool has_tray_impl(std::string_view id) = 0;
  virtual Status set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) = 0;
  virtual bool tray_shown_impl(std::string_view id) = 0;
  virtual void message_dialog_impl(std::string_view title, std::string_view text,
                                   DialogMode mode) = 0;
  virtual Status emit_impl(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual Status write_clipboard_impl(std::string_view text) = 0;
  virtual void request_exit_impl(int code) = 0;
  virtual void restart_impl() = 0;
  virtual Result<std::filesystem::path> resources_dir_impl() = 0;
  virtual Result<std::filesystem::path> executable_path_impl() = 0;

 private:
  mutable std::mutex state_mutex_;
  std::shared_ptr<void> state_;
  std::vector<std::string> restart_command_;  // under state_mutex_
  struct Tasks;
  // Shared with every task's thread, so a task that ends after the app is gone touches nothing
  // of it.
  std::shared_ptr<Tasks> tasks_;
};

// The text of a request that could not reach the main loop.
inline constexpr std::string_view kLoopGone = "the event loop is not running";

namespace detail {
template <class R>
R loop_gone() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else {
    return fail(std::string(kLoopGone));
  }
}
}  // namespace detail

template <class F>
auto App::on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool queued = post([promise, &fn] {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  promise.reset();  // only the task keeps it, so a dropped task breaks the promise
  if (!queued) return detail::loop_gone<R>();
  try {
    return future.get();
  } catch (const std::future_error&) {  // the loop dropped the task unrun
    return detail::loop_gone<R>();
  }
}

// Builds the application as `identity` describes it (its windows, icon, pages), runs the event
// loop and returns the exit code; or the error text when building or the setup failed. Each
// backend library defines it.
[[nodiscard]] Result<int> run_app(Handlers handlers, AppIdentity identity);

}  // namespace quillory::platform
