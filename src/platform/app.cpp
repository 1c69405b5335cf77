/*
 * Carries requests from any thread to the main loop and runs background tasks on threads of their
 * own. The window, menu, tray and similar requests each pass a lambda to on_main, which runs the
 * backend's matching hook and waits for its answer; because of that wait the lambdas can capture
 * their arguments by reference. The managed state and the restart command are instead kept under
 * state_mutex_ and read without the loop. Tasks are tracked in one shared record, which
 * stop_tasks() drains before the app may go.
 */
#include "platform/app.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>

#include "base/stop_sleep.h"

namespace quillory::platform {

// A default-built handle has no app and answers with an error. An attached one holds a plain
// pointer, so it must not be used after the app is gone.
Result<bool> MenuItemHandle::is_checked() const {
  if (!app_) return fail("menu item is not attached");
  return app_->menu_item_checked(id_);
}
Status MenuItemHandle::set_checked(bool checked) const {
  if (!app_) return fail("menu item is not attached");
  return app_->set_menu_item_checked(id_, checked);
}
Result<bool> MenuItemHandle::is_enabled() const {
  if (!app_) return fail("menu item is not attached");
  return app_->menu_item_enabled(id_);
}
Status MenuItemHandle::set_enabled(bool enabled) const {
  if (!app_) return fail("menu item is not attached");
  return app_->set_menu_item_enabled(id_, enabled);
}

// A plain bool has no room for an error: false also comes back when the loop is gone. The same
// holds for the other requests that return bool, while those returning Status or Result carry the
// kLoopGone text.
bool App::has_window(std::string_view label) {
  return on_main([&] { return has_window_impl(label); });
}
Status App::create_window(const WindowOptions& options) {
  return on_main([&] { return create_window_impl(options); });
}
Status App::navigate(std::string_view label, std::string_view url) {
  return on_main([&] { return navigate_impl(label, url); });
}
Status App::eval(std::string_view label, std::string_view script) {
  return on_main([&] { return eval_impl(label, script); });
}
Status App::show(std::string_view label) {
  return on_main([&] { return show_impl(label); });
}
Status App::hide(std::string_view label) {
  return on_main([&] { return hide_impl(label); });
}
Status App::unminimize(std::string_view label) {
  return on_main([&] { return unminimize_impl(label); });
}
Status App::minimize(std::string_view label) {
  return on_main([&] { return minimize_impl(label); });
}
bool App::frame_known(std::string_view label) {
  return on_main([&] { return frame_known_impl(label); });
}
bool App::minimize_honoured() {
  return on_main([&] { return minimize_honoured_impl(); });
}
DisplayServer App::display_server() {
  // Wrapped in a Result because on_main must be able to build a "loop gone" answer, and a bare
  // enum cannot hold a failure. That failure then becomes DisplayServer::none.
  auto answer = on_main([&] { return Result<DisplayServer>(display_server_impl()); });
  return answer.value_or(DisplayServer::none);
}
bool App::tray_shown(std::string_view id) {
  return on_main([&] { return tray_shown_impl(id); });
}
Status App::focus(std::string_view label) {
  return on_main([&] { return focus_impl(label); });
}
Result<bool> App::is_visible(std::string_view label) {
  return on_main([&] { return is_visible_impl(label); });
}
Result<bool> App::is_minimized(std::string_view label) {
  return on_main([&] { return is_minimized_impl(label); });
}
Result<Position> App::outer_position(std::string_view label) {
  return on_main([&] { return outer_position_impl(label); });
}
Result<Size> App::outer_size(std::string_view label) {
  return on_main([&] { return outer_size_impl(label); });
}
Status App::set_outer_position(std::string_view label, Position position) {
  return on_main([&] { return set_outer_position_impl(label, position); });
}
Status App::set_outer_size(std::string_view label, Size size) {
  return on_main([&] { return set_outer_size_impl(label, size); });
}
Result<WorkArea> App::work_area(std::string_view label) {
  return on_main([&] { return work_area_impl(label); });
}
Status App::set_app_menu(const std::vector<MenuItem>& items) {
  return on_main([&] { return set_app_menu_impl(items); });
}
Result<bool> App::menu_item_checked(std::string_view id) {
  return on_main([&] { return menu_item_checked_impl(id); });
}
Status App::set_menu_item_checked(std::string_view id, bool checked) {
  return on_main([&] { return set_menu_item_checked_impl(id, checked); });
}
Result<bool> App::menu_item_enabled(std::string_view id) {
  return on_main([&] { return menu_item_enabled_impl(id); });
}
Status App::set_menu_item_enabled(std::string_view id, bool enabled) {
  return on_main([&] { return set_menu_item_enabled_impl(id, enabled); });
}
Status App::create_tray(const TrayOptions& options) {
  return on_main([&] { return create_tray_impl(options); });
}
bool App::has_tray(std::string_view id) {
  return on_main([&] { return has_tray_impl(id); });
}
Status App::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return on_main([&] { return set_tray_tooltip_impl(id, tooltip); });
}
// With the loop gone this returns with nothing shown, and the caller is not told.
void App::message_dialog(std::string_view title, std::string_view text, DialogMode mode) {
  on_main([&] { message_dialog_impl(title, text, mode); });
}
Status App::emit(std::string_view label, std::string_view event, const Json& payload) {
  return on_main([&] { return emit_impl(label, event, payload); });
}
Status App::write_clipboard(std::string_view text) {
  return on_main([&] { return write_clipboard_impl(text); });
}
void App::request_exit(int code) {
  on_main([&] { request_exit_impl(code); });
}
void App::restart(std::vector<std::string> command) {
  {
    // Stored before the hook runs, so the hook already finds the new command. The lock ends before
    // on_main, because a main-thread call to restart_command() takes the same mutex and would
    // otherwise deadlock.
    std::lock_guard lock(state_mutex_);
    restart_command_ = std::move(command);
  }
  on_main([&] { restart_impl(); });
}
std::vector<std::string> App::restart_command() const {
  std::lock_guard lock(state_mutex_);
  return restart_command_;
}
Result<std::filesystem::path> App::resources_dir() {
  return on_main([&] { return resources_dir_impl(); });
}
Result<std::filesystem::path> App::executable_path() {
  return on_main([&] { return executable_path_impl(); });
}

// The type is erased here and state<T>() casts back unchecked, so T has to match what was stored.
void App::manage(std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}
// The returned copy keeps the object alive after the lock is released.
std::shared_ptr<void> App::managed() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// What start_task, the task threads and stop_tasks share, all under `mutex`. A task has an entry
// in `running` from before its thread starts until its work has been released. Once `stopped` is
// set it stays set.
struct App::Tasks {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, std::stop_source> running;
  std::uint64_t next_id = 1;
  bool stopped = false;
};

App::App() : tasks_(std::make_shared<Tasks>()) {}

// The backend's part of the object is already destroyed here, so a task still running could no
// longer use the hooks. The backend's own stop_tasks() call comes earlier for that reason; after
// it, this one finds nothing to wait for.
App::~App() {
  stop_tasks();
}

bool App::start_task(std::function<void(std::stop_token)> work) {
  std::shared_ptr<Tasks> tasks = tasks_;
  // Held until the thread is created, so even a task that ends at once cannot remove its entry
  // before the start is settled, and stop_tasks() cannot run in between.
  std::lock_guard lock(tasks->mutex);
  if (tasks->stopped) return false;
  const std::uint64_t id = tasks->next_id++;
  std::stop_source source;
  // The copy shares its stop state with `source`, so a request made through the map reaches the
  // token given to the thread.
  tasks->running.emplace(id, source);
  try {
    // Detached: the thread ends with its task and leaves nothing to join. stop_tasks() waits
    // for the record to go instead, which is the task's last touch of anything shared.
    std::thread([tasks, id, token = source.get_token(), work = std::move(work)]() mutable {
      try {
        work(token);
      } catch (...) {
        // A task must not end the process; its owner settles what it promised.
      }
      work = nullptr;  // what it captured goes before the app may
      std::lock_guard done(tasks->mutex);
      tasks->running.erase(id);
      // The thread's own share of Tasks keeps the mutex and condition variable alive here, even if
      // stop_tasks() returns and the app is destroyed right after.
      tasks->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread will remove this entry, and leaving it would make stop_tasks() wait forever. The
    // mutex is still held from above.
    tasks->running.erase(id);
    return false;
  }
  return true;
}

// Must not be called from a task: it would wait for its own entry to go. A task that ignores its
// token delays the return until it finishes.
void App::stop_tasks() {
  std::unique_lock lock(tasks_->mutex);
  tasks_->stopped = true;
  // Stop callbacks that tasks have registered run right here, on this thread and with the mutex
  // held, so they must not call start_task() or running_tasks().
  for (auto& [id, source] : tasks_->running) source.request_stop();
  // A task blocked in a request to the main loop gets "loop gone": backends call this once
  // their loop has ended.
  tasks_->cv.wait(lock, [this] { return tasks_->running.empty(); });
}

// The count may be out of date as soon as the lock is released.
std::size_t App::running_tasks() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->running.size();
}

bool App::sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  return sleep_unless_stopped(stop, duration);
}

}  // namespace quillory::platform
