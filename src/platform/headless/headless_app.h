// The headless backend: a real main-loop thread and no windows on screen. It records every
// request, lets tests fire the framework's events and set window geometry, and can be told to
// refuse any request so each failure branch can be exercised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"

namespace quillory::platform {

class HeadlessApp final : public App {
 public:
  struct Request {
    std::string op;      // "navigate", "eval", "show", ... (the hook's name without _impl)
    std::string target;  // window label, menu item id or tray id; empty when none
    std::string detail;  // url, script, text ...
  };
  struct Window {
    WindowOptions options;
    std::string url;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool framed = true;  // the window system has placed it with its frame
    Position position;
    Size size;
    std::vector<std::string> scripts;
  };
  struct Dialog {
    std::string title;
    std::string text;
    DialogMode mode;
  };
  struct Tray {
    TrayOptions options;
    std::string tooltip;
    bool shown = true;  // a tray host shows it
  };
  struct Emitted {
    std::string label;
    std::string event;
    Json payload;
  };

  HeadlessApp();
  ~HeadlessApp() override;

  // Starts the main loop: creates the configured windows (none by default), then runs the
  // setup handler. wait_setup() returns its result.
  void start(Handlers handlers, std::vector<WindowOptions> configured = {});
  Status wait_setup();
  // Waits until the loop has ended (after an exit request); returns the exit code.
  int wait_exit();
  bool exited() const;

  // Events, each delivered on the main loop; the call returns once the handler has run.
  void fire_page_load(std::string_view label, std::string_view url,
                      LoadPhase phase = LoadPhase::finished, bool failed = false);
  // Returns true when the handler refused a close request; an accepted close destroys it.
  bool fire_window_event(std::string_view label, WindowEventKind kind);
  void fire_menu(std::string_view id);
  void fire_tray_click(const TrayClick& click);
  void fire_reopen();
  void fire_tray_gone();
  // Calls a command as the page in window `label` would, with that page's origin (or `origin`
  // when given); waits for the reply.
  Result<Json> fire_invoke(std::string_view label, std::string_view command,
                           nlohmann::json args = nlohmann::json::object(),
                           std::optional<std::string> origin = std::nullopt);

  // Window state that the user or the window manager would change.
  void set_geometry(std::string_view label, Position position, Size size);
  void set_minimized(std::string_view label, bool minimized);
  void set_visible(std::string_view label, bool visible);
  void set_framed(std::string_view label, bool framed);
  // Whether windows created from now on start placed with their frame (the default).
  void set_new_windows_framed(bool framed);
  void set_display_server(DisplayServer server);
  // Whether minimising is honoured (the default: yes).
  void set_minimize_honoured(bool honoured);
  // The work area every window reports; none set (the default): the query fails.
  void set_work_area(std::optional<WorkArea> area);
  void set_tray_shown(std::string_view id, bool shown);

  // Makes every later request `op` (optionally only for one target) fail with `text`.
  void refuse(std::string op, std::string target = {}, std::string text = {});
  void allow_all();

  void set_resources_dir(std::filesystem::path dir);
  void set_executable_path(std::filesystem::path path);

  // What was asked of the framework.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view op) const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<Dialog> dialogs() const;
  std::optional<Tray> tray(std::string_view id) const;
  std::vector<MenuItem> app_menu() const;
  std::vector<Emitted> emitted() const;
  std::vector<std::string> clipboard() const;
  bool restart_requested() const;

  std::string embedded_origin() const override { return "quillory://localhost"; }
  bool post(std::function<void()> task) override;
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override;

 protected:
  bool has_window_impl(std::string_view label) override;
  Status create_window_impl(const WindowOptions& options) override;
  Status navigate_impl(std::string_view label, std::string_view url) override;
  Status eval_impl(std::string_view label, std::string_view script) override;
  Status show_impl(std::string_view label) override;
  Status hide_impl(std::string_view label) override;
  Status unminimize_impl(std::string_view label) override;
  Status minimize_impl(std::string_view label) override;
  Status focus_impl(std::string_view label) override;
  Result<bool> is_visible_impl(std::string_view label) override;
  Result<bool> is_minimized_impl(std::string_view label) override;
  Result<Position> outer_position_impl(std::string_view label) override;
  Result<Size> outer_size_impl(std::string_view label) override;
  Status set_outer_size_impl(std::string_view label, Size size) override;
  Result<WorkArea> work_area_impl(std::string_view label) override;
  Status set_outer_position_impl(std::string_view label, Position position) override;
  bool frame_known_impl(std::string_view label) override;
  DisplayServer display_server_impl() override;
  bool minimize_honoured_impl() override;
  Status set_app_menu_impl(const std::vector<MenuItem>& items) override;
  Result<bool> menu_item_checked_impl(std::string_view id) override;
  Status set_menu_item_checked_impl(std::string_view id, bool checked) override;
  Result<bool> menu_item_enabled_impl(std::string_view id) override;
  Status set_menu_item_enabled_impl(std::string_view id, bool enabled) override;
  Status create_tray_impl(const TrayOptions& options) override;
  bool has_tray_impl(std::string_view id) override;
  Status set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) override;
  bool tray_shown_impl(std::string_view id) override;
  void message_dialog_impl(std::string_view title, std::string_view text, DialogMode mode) override;
  Status emit_impl(std::string_view label, std::string_view event, const Json& payload) override;
  Status write_clipboard_impl(std::string_view text) override;
  void request_exit_impl(int code) override;
  void restart_impl() override;
  Result<std::filesystem::path> resources_dir_impl() override;
  Result<std::filesystem::path> executable_path_impl() override;

 private:
  void loop();
  Status record(std::string op, std::string_view target, std::string_view detail = {});
  Window* find(std::string_view label);
  // A request on one window: recorded (a refusal answers first), then `change` runs on the
  // window under the data lock; an unknown label fails. `change` returns R, or nothing for a
  // plain success.
  template <class R = Status, class F>
  R window_request(std::string op, std::string_view label, std::string_view detail, F&& change);
  MenuItem* find_item(std::string_view id);
  std::string resolve_url(std::string_view url) const;

  Handlers handlers_;
  std::thread thread_;
  std::thread::id loop_id_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  // Timed entries (post_after), moved to the queue when due.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
  bool queue_closed_ = false;
  bool quit_ = false;
  int exit_code_ = 0;
  bool exited_ = false;
  std::optional<Status> setup_result_;

  mutable std::mutex data_mutex_;
  std::vector<Request> requests_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<Dialog> dialogs_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::vector<MenuItem> menu_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> clipboard_;
  std::map<std::pair<std::string, std::string>, std::string> refusals_;
  std::optional<std::filesystem::path> resources_dir_;
  std::optional<std::filesystem::path> executable_path_;
  bool restart_ = false;
  bool new_windows_framed_ = true;
  DisplayServer display_server_ = DisplayServer::none;
  std::optional<WorkArea> work_area_;
  bool minimize_honoured_ = true;
};

}  // namespace quillory::platform
