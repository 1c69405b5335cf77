// The GTK 3 + WebKitGTK backend of the seam. run_app() drives it for the `quillory` executable;
// tests construct one themselves to supply their own handlers and options. GTK can be set up
// once per process, so a process runs at most one GtkApp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _WebKitWebView WebKitWebView;

namespace quillory::platform::gtk {

struct GtkAppOptions {
  // Name, windows (the first is the primary one), icon and pages.
  AppIdentity identity;
  // One instance per session under the identity's id: a second launch hands over to the first
  // as a reopen and ends. Off: every launch runs on its own.
  bool single_instance = false;
  // End on TERM, INT and HUP with the exit handling.
  bool handle_signals = true;
};

struct Impl;  // the backend's state, shared by its files (gtk_internal.h)

class GtkApp final : public App {
 public:
  explicit GtkApp(GtkAppOptions options = {});
  ~GtkApp() override;

  // Runs the application on the calling thread, which becomes the main thread: opens the
  // display, creates the configured windows, calls handlers.setup once the loop is ready and
  // runs the loop until an exit request. Returns the exit code, or the error of building or of
  // the setup. Call once.
  Result<int> run(Handlers handlers);

  std::string embedded_origin() const override;
  bool post(std::function<void()> task) override;
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override;

  // Toolkit objects, for tests that act as the user would. Main thread only; null when absent.
  GtkWindow* gtk_window(std::string_view label);
  WebKitWebView* web_view(std::string_view label);
  GtkWidget* menu_widget(std::string_view id);
  GtkStatusIcon* status_icon(std::string_view id);
  // The D-Bus address trays created from now on use for the status notifier item; empty (the
  // default): the session bus. Lets a test give the tray a private bus with a stand-in watcher.
  void use_tray_bus(std::string address);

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
  Status set_outer_position_impl(std::string_view label, Position position) override;
  Status set_outer_size_impl(std::string_view label, Size size) override;
  Result<WorkArea> work_area_impl(std::string_view label) override;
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
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory::platform::gtk
