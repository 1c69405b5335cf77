// A menu exported over D-Bus with the com.canonical.dbusmenu interface, which status notifier
// hosts read to draw a tray item's menu. Written over GDBus directly: the menu is a fixed list
// of items, so the protocol's small read-only part is all it needs. Main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/glib_ptr.h"
#include "platform/types.h"

namespace quillory::platform::gtk {

class DbusMenu {
 public:
  // Exports `items` at `path`; `chosen` gets the id of an item the host reports as clicked.
  DbusMenu(GDBusConnection* bus, std::string path, const std::vector<MenuItem>& items,
           std::function<void(const std::string&)> chosen);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  bool exported() const { return registration_ != 0; }

  // One entry per menu entry, numbered depth first from 1; 0 is the root.
  struct Node {
    int id = 0;
    MenuItem item;
    std::vector<int> children;
  };
  const std::vector<Node>& nodes() const { return nodes_; }

  // The (ia{sv}av) layout of node `id` down to `depth` levels (-1: all), with only the named
  // properties (none named: all).
  GVariant* layout(int id, int depth, const std::vector<std::string>& names) const;
  // a{sv} of one node, filtered like layout().
  GVariant* properties(int id, const std::vector<std::string>& names) const;
  const Node* find(int id) const;
  // A host's event on an item; false when the id is unknown.
  bool event(int id, std::string_view kind);

 private:
  GObjectPtr<GDBusConnection> bus_;
  std::string path_;
  std::vector<Node> nodes_;
  std::function<void(const std::string&)> chosen_;
  guint registration_ = 0;
};

}  // namespace quillory::platform::gtk
