// A tray item for status notifier hosts (GNOME with the AppIndicator extension, KDE Plasma,
// Wayland panels): org.kde.StatusNotifierItem over GDBus, registered with the
// org.kde.StatusNotifierWatcher and again whenever a watcher (re)appears, with its menu
// exported as dbusmenu. Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/sni_menu.h"
#include "platform/types.h"

namespace quillory::platform::gtk {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// The icon as the protocol carries it: ARGB32 pixels, each in network byte order (A, R, G, B).
std::vector<std::uint8_t> argb32_network_order(const Icon& icon);

struct SniSetup {
  std::string id;     // the item's Id: the application's id
  std::string title;  // the item's Title
  Icon icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

struct SniCallbacks {
  // The primary action (a left click), with the activation token the host sent for it (empty:
  // none).
  std::function<void(const std::string& token)> activate;
  std::function<void(int x, int y)> context_menu;     // a host that asks us to show the menu
  std::function<void(const std::string&)> menu;       // a menu item chosen, by id
  std::function<void(bool registered)> registration;  // a watcher took or lost the item
};

class SniItem {
 public:
  SniItem(GDBusConnection* bus, SniSetup setup, SniCallbacks callbacks);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  void set_tooltip(std::string text);
  const std::string& tooltip() const { return setup_.tooltip; }
  // A watcher accepted the item, has not gone away since, and has a host that draws items.
  bool registered() const { return registered_; }
  const std::string& bus_name() const { return bus_name_; }

  // Answers of the interface (also what the property getter returns).
  GVariant* property(std::string_view name) const;
  void method(std::string_view name, GVariant* params);

 private:
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_host_answer(GObject* source, GAsyncResult* result, gpointer self);
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self);
  static void on_item_unregistered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant*, gpointer self);
  static gboolean on_register_again(gpointer self);
  void register_with(const std::string& owner);
  void set_registered(bool registered);

  GObjectPtr<GDBusConnection> bus_;
  SniSetup setup_;
  SniCallbacks callbacks_;
  std::string bus_name_;
  std::unique_ptr<DbusMenu> menu_;
  GObjectPtr<GCancellable> cancellable_;  // cancelled in the destructor: pending replies see it
  guint registration_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_ = 0;
  guint dropped_signal_ = 0;  // the watcher dropped an item
  guint retry_source_ = 0;    // a registration again, after a watcher dropped ours
  int retries_ = 0;           // in a row, since the watcher appeared
  std::string watcher_owner_;
  std::string activation_token_;  // from ProvideXdgActivationToken, for the next Activate
  bool accepted_ = false;         // the watcher took the item (a host may still be missing)
  bool registered_ = false;
};

// Whether a status notifier watcher is on the bus at this moment (a blocking query).
bool watcher_present(GDBusConnection* bus);

}  // namespace quillory::platform::gtk
