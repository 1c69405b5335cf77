// Shared state of the GTK backend's files. Everything here lives on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/sni_item.h"
#include "platform/gtk/task_queue.h"

namespace quillory::platform::gtk {

// A signal handler to disconnect before its instance or its user data goes away.
struct Connection {
  gpointer instance = nullptr;
  gulong id = 0;
};
void disconnect_all(std::vector<Connection>& connections);

struct WindowRec {
  Impl* impl = nullptr;
  std::string label;
  GtkWindow* window = nullptr;    // toplevel: owned by GTK until gtk_widget_destroy
  GtkBox* box = nullptr;          // owned by the window
  WebKitWebView* view = nullptr;  // owned by the box
  GtkWidget* menu_bar = nullptr;  // owned by the box; null when none
  GObjectPtr<WebKitUserContentManager> content;
  GObjectPtr<GtkCssProvider> style;
  // The bridge token of the document shown, and the one the next document gets (the same
  // until a load starts).
  std::string live_token;
  std::string next_token;
  std::string committed_uri;  // the page loaded at this moment, for the origin of its calls
  bool load_failed = false;   // the current load reported a failure
  std::optional<GdkRectangle> last_frame;
  int last_scale = 1;
  // When the user last pressed a mouse button or a key in the web view (monotonic, µs).
  gint64 last_input = 0;
  std::vector<Connection> connections;
};

struct MenuEntry {
  GtkWidget* widget = nullptr;  // owned by its menu
  bool check = false;
  gulong activate = 0;
};

struct TrayRec {
  Impl* impl = nullptr;
  std::string id;
  bool menu_on_left_click = false;
  // The status notifier item when a bus is there; the icon shows only while no watcher has it.
  std::unique_ptr<SniItem> sni;
  GObjectPtr<GtkStatusIcon> icon;
  GtkWidget* menu = nullptr;         // sunk reference, destroyed with the record
  GtkWidget* menu_anchor = nullptr;  // Wayland: the surface a host-requested menu hangs from
  bool was_shown = false;            // a host showed the tray when last looked at
  std::vector<Connection> connections;
};

struct Impl {
  explicit Impl(GtkApp& owner, GtkAppOptions opts) : app(owner), options(std::move(opts)) {}

  GtkApp& app;
  GtkAppOptions options;
  // The first configured window: it carries the menu bar and parents the dialogs.
  std::string primary_label() const {
    return options.identity.windows.empty() ? std::string()
                                            : options.identity.windows.front().label;
  }
  Handlers handlers;
  TaskQueue tasks;
  std::thread::id main_thread;
  GtkApplication* application = nullptr;
  std::filesystem::path executable;

  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::optional<std::vector<MenuItem>> app_menu;
  std::map<std::string, MenuEntry, std::less<>> menu_items;
  GtkAccelGroup* accels = nullptr;
  std::map<std::string, std::unique_ptr<TrayRec>, std::less<>> trays;
  std::string tray_bus_address;              // empty: the session bus
  std::vector<GtkWidget*> blocking_dialogs;  // running gtk_dialog_run, answered on exit
  GObjectPtr<GdkPixbuf> window_icon;

  bool activated = false;
  guint setup_idle = 0;
  bool setup_done = false;
  std::optional<std::string> setup_error;
  bool quitting = false;
  int exit_code = 0;
  bool restart = false;
  std::vector<guint> signal_sources;

  WindowRec* find(std::string_view label) const;
};

// windows.cpp
Status create_window(Impl& impl, const WindowOptions& options);
void destroy_all_windows(Impl& impl);
// Unmaps every window and flushes the display, so the windows go at once.
void hide_all_windows(Impl& impl);
// The window with the keyboard focus, else `main`, else any.
WindowRec* front_window(Impl& impl);

// scheme.cpp: the app's own scheme on the default web context (once a process).
void register_embedded_scheme(const EmbeddedPages& pages);

// bridge.cpp
void attach_bridge(Impl& impl, WindowRec& rec);
void bridge_load_started(WindowRec& rec);
void bridge_load_committed(WindowRec& rec);

// navigation.cpp: the navigation policy of a window's web view.
void attach_navigation_policy(WindowRec& rec);

// menus.cpp
void attach_menu_bar(Impl& impl, WindowRec& rec);
GtkWidget* build_menu(Impl& impl, const std::vector<MenuItem>& items);

// tray.cpp
void destroy_trays(Impl& impl);
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon);

// dialogs.cpp
void answer_blocking_dialogs(Impl& impl);

// session.cpp: signals, session end, the loop's end.
void install_exit_sources(Impl& impl);
void remove_exit_sources(Impl& impl);
void begin_exit(Impl& impl, int code);
// Runs the exit handling should the display connection break (it ends the process in GDK).
void watch_display(Impl& impl);
void unwatch_display(Impl& impl);

// dmabuf.cpp
void apply_dmabuf_workaround();

}  // namespace quillory::platform::gtk
