/*
 * Serves a fixed menu tree to tray hosts as a D-Bus object. The constructor flattens the tree into
 * `nodes_`, where a node's id is also its index, and then registers the object; GDBus hands each
 * method call to `on_method`. That function unpacks the arguments, looks ids up with `find()`, and
 * answers from `layout()` and `properties()`, or passes clicks to `event()`, which runs the
 * `chosen_` callback. Nothing alters `nodes_` after construction, so ids and node pointers stay
 * valid as long as the object. The registration holds a bare `this`, which the destructor must
 * withdraw.
 */
#include "platform/gtk/sni_menu.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/menu_rules.h"

namespace quillory::platform::gtk {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr guint32 kRevision = 1;  // the layout never changes

// GDBus checks incoming arguments against these signatures before it calls the handler, so the
// format strings in `on_method` must change together with the types here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// The XML is parsed on the first call and the node is kept for the life of the process, because
// the returned interface info belongs to it. Null means the parse or the lookup failed; the
// constructor then registers nothing.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

// Takes the current vector size as the next id, which keeps id and index equal for `find()`. Items
// A, submenu B holding C, then D become 1, 2, 3 and 4; the root lists 1, 2, 4 and node 2 lists 3.
// A skipped item uses up no id.
void add_nodes(std::vector<DbusMenu::Node>& nodes, int parent, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::standard) continue;  // platform actions have no tray form
    const int id = static_cast<int>(nodes.size());
    nodes.push_back({id, item, {}});
    // The parent is looked up by index after the push, since `push_back` may move the nodes and
    // leave an earlier reference dangling. For the same reason the recursion walks the caller's
    // `item.children`, not the copy in `nodes`.
    nodes[static_cast<std::size_t>(parent)].children.push_back(id);
    if (item.kind == MenuItem::Kind::submenu) add_nodes(nodes, id, item.children);
  }
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  // "&s" lends a pointer into the array without copying; `emplace_back` makes the copy that
  // outlives it.
  const char* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<int> ints_of(GVariant* array) {
  std::vector<int> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 i = 0;
  while (g_variant_iter_next(&iter, "i", &i)) out.push_back(i);
  return out;
}

// Every branch must answer the invocation exactly once, because the reply also gives up the
// handler's reference to it. That is why the error paths return at once.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& menu = *static_cast<DbusMenu*>(data);
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    g_variant_get_child(params, 0, "i", &parent);
    g_variant_get_child(params, 1, "i", &depth);
    GVariantPtr names(g_variant_get_child_value(params, 2));
    auto wanted = strings_of(names.get());
    if (!menu.find(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such menu item");
      return;
    }
    // `layout()` returns a floating variant, which "@" takes over, and the reply takes the new
    // tuple in turn, so nothing is unreferenced here.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", kRevision, menu.layout(parent, depth, wanted)));
  } else if (name == "GetGroupProperties") {
    GVariantPtr ids(g_variant_get_child_value(params, 0));
    GVariantPtr names(g_variant_get_child_value(params, 1));
    auto wanted = strings_of(names.get());
    auto which = ints_of(ids.get());
    // An empty id list asks for all nodes, the root included.
    if (which.empty())
      for (const auto& node : menu.nodes()) which.push_back(node.id);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    // Unknown ids are left out without an error: asking for 1 and 99 in a two-node menu returns
    // one entry.
    for (int id : which)
      if (menu.find(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu.properties(id, wanted));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* prop = nullptr;
    g_variant_get(params, "(i&s)", &id, &prop);
    // An unknown id leaves `props` null and therefore `value` null, so it gets the same error as a
    // property the node lacks, such as "label" on a separator. Sinking the floating result gives
    // the holder a full reference to release.
    GVariantPtr props(menu.find(id) ? g_variant_ref_sink(menu.properties(id, {prop})) : nullptr);
    GVariantPtr value(props ? g_variant_lookup_value(props.get(), prop, nullptr) : nullptr);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (name == "Event") {
    gint32 id = 0;
    const char* kind = nullptr;
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    if (!menu.find(id)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such menu item");
      return;
    }
    // Reply first: the command may take a while (a service restart) or end the app, and the
    // host waits for the answer before it closes its menu.
    std::string what = kind;
    // `kind` points into the call's parameters, which may be freed with the invocation once the
    // reply is sent, so only the copy in `what` is used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    (void)menu.event(id, what);
  } else if (name == "EventGroup") {
    GVariantIter* raw_events = nullptr;
    g_variant_get(params, "(a(isvu))", &raw_events);
    GVariantIterPtr events(raw_events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Known events are copied here and run after the reply, for the same reason as in Event. With
    // ids 2 and 99, where only 2 exists, the reply lists 99 as an error and then the event for 2
    // runs.
    std::vector<std::pair<int, std::string>> known;
    gint32 id = 0;
    const char* kind = nullptr;
    while (g_variant_iter_next(events.get(), "(i&svu)", &id, &kind, nullptr, nullptr)) {
      if (menu.find(id))
        known.emplace_back(id, kind);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [which, what] : known) (void)menu.event(which, what);
  } else if (name == "AboutToShow") {
    // The nodes are fixed, so a host never has to fetch the layout again before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // An array without elements cannot infer its type, so the element type is passed explicitly.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // Without a reply here the caller would wait until its call timed out.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// GDBus takes over the returned floating value. A null return must come with `error` set.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer) {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
  return nullptr;
}

// The null entry is the property setter; all the properties in the XML are read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, const std::vector<MenuItem>& items,
                   std::function<void(const std::string&)> chosen)
    : bus_(GObjectPtr<GDBusConnection>::retain(bus)),
      path_(std::move(path)),
      chosen_(std::move(chosen)) {
  // The root has to go in first: it gets index 0, which `add_nodes` is given as the parent of the
  // top-level items.
  nodes_.push_back({0, MenuItem::submenu({}, {}), {}});
  add_nodes(nodes_, 0, items);
  // Registration comes last, so that a call finds the nodes complete. If it fails, the id stays 0
  // and `exported()` reports false.
  if (GDBusInterfaceInfo* info = interface_info())
    registration_ = g_dbus_connection_register_object(bus_.get(), path_.c_str(), info, &kVTable,
                                                      this, nullptr, nullptr);
}

// Without this, GDBus could still call `on_method` with a pointer to the destroyed menu.
DbusMenu::~DbusMenu() {
  if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

// Ids arrive from the host, so they are range-checked before indexing. With three nodes, 0 to 2
// are found, while -1 and 3 give null.
const DbusMenu::Node* DbusMenu::find(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= nodes_.size()) return nullptr;
  return &nodes_[static_cast<std::size_t>(id)];
}

// Returns a floating dictionary that the caller must consume or sink. An unknown id gives an empty
// one.
GVariant* DbusMenu::properties(int id, const std::vector<std::string>& names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  const Node* node = find(id);
  // `add` always takes over `value`: the builder absorbs it, or, when the filter rejects the name,
  // it is sunk and released so that it does not leak.
  auto add = [&](const char* name, GVariant* value) {
    if (names.empty() || std::ranges::find(names, name) != names.end())
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (node && node->id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (node) {
    const MenuItem& item = node->item;
    if (item.kind == MenuItem::Kind::separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menu_label(item).c_str()));
      add("enabled", g_variant_new_boolean(item.enabled));
      add("visible", g_variant_new_boolean(TRUE));
      if (item.kind == MenuItem::Kind::check) {
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
      }
      if (item.kind == MenuItem::Kind::submenu)
        add("children-display", g_variant_new_string("submenu"));
    }
  }
  return g_variant_builder_end(&props);
}

// Recurses with one level less each time. Depth 1 on the root includes its children, but these are
// built with depth 0 and so carry empty child lists; a negative depth is passed on as -1 and never
// runs out.
GVariant* DbusMenu::layout(int id, int depth, const std::vector<std::string>& names) const {
  const Node* node = find(id);
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (node && depth != 0)
    for (int child : node->children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

// True means only that the id exists, even if the event had no effect.
bool DbusMenu::event(int id, std::string_view kind) {
  const Node* node = find(id);
  if (!node) return false;
  const bool choosable =
      node->item.kind == MenuItem::Kind::item || node->item.kind == MenuItem::Kind::check;
  // The host's word is not enough: a click reported on a disabled item, a separator, a submenu or
  // an item with an empty id is ignored.
  if (kind == "clicked" && choosable && node->item.enabled && !node->item.id.empty() && chosen_)
    chosen_(node->item.id);
  return true;
}

}  // namespace quillory::platform::gtk
