/*
 * Publishes a tray item on D-Bus and keeps it registered with whichever watcher is running. The
 * constructor exports the menu and the item, asks for a bus name and then watches for the watcher;
 * from there callbacks on the connection drive the state. A watcher that appears gets a
 * registration call, its acceptance leads to a question about hosts, and the answer or a later
 * host announcement decides what the owner is told. Hosts read properties and call methods on the
 * exported object, which end in the owner's callbacks. The destructor cancels pending calls first,
 * because they carry a bare pointer to the item.
 */
#include "platform/gtk/sni_item.h"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace quillory::platform::gtk {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

// The names and signatures here have to agree with the strings and formats in property() and
// method(): GDBus checks incoming calls against this description before they reach the handlers.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="Activate">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg type="s" name="token" direction="in"/>
    </method>
    <method name="Scroll">
      <arg type="i" name="delta" direction="in"/>
      <arg type="s" name="orientation" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg type="s" name="status"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  // Parsed once and kept for the life of the process, since the returned interface points into the
  // node.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

GVariant* no_pixmaps() {
  // An empty array has no child to take its type from, so the element type is spelled out.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Wraps the icon as a one-element array of (width, height, bytes); an icon whose pixels don't fit
// its size becomes an empty array instead of a broken picture.
GVariant* pixmaps_of(const Icon& icon) {
  auto argb = argb32_network_order(icon);
  if (argb.empty()) return no_pixmaps();
  // Copies the bytes, so the local vector may go away while the variant lives on.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(icon.width),
                                   static_cast<gint32>(icon.height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  // Answer first: a handler may run a nested loop (a menu) or end the app. The reply releases
  // the invocation and with it the call's name and arguments, so keep both.
  const std::string name = method;
  GVariantPtr args(g_variant_ref(params));
  // No method in the introspection XML has an output argument, so an empty reply suits each of
  // them.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  static_cast<SniItem*>(self)->method(name, args.get());
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer self) {
  GVariant* value = static_cast<const SniItem*>(self)->property(property);
  // GDBus needs an error set whenever the getter returns null.
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
  return value;
}

// There is no setter because each property is declared read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

std::string next_bus_name() {
  // Keeps several items in one process apart: in process 4242 the first gets the suffix -4242-1
  // and the second -4242-2.
  static std::atomic<int> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::vector<std::uint8_t> argb32_network_order(const Icon& icon) {
  // Widened before multiplying, so the product is computed in size_t.
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  // A 2x2 icon must bring exactly 16 bytes; a check here keeps the loop below inside the source
  // buffer.
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    // Alpha moves from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30, whatever
    // the machine's byte order.
    out[i * 4] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

// Blocks the caller for up to two seconds; an error or a timeout counts as no watcher.
bool watcher_present(GDBusConnection* bus) {
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// The order of the steps matters: the menu and the item are exported before the name is requested,
// and the watcher is looked for last, so a host that hears of the item finds objects that can
// answer. The signal subscriptions also come before the first registration, so no drop or host
// announcement after it is missed.
SniItem::SniItem(GDBusConnection* bus, SniSetup setup, SniCallbacks callbacks)
    : bus_(GObjectPtr<GDBusConnection>::retain(bus)),
      setup_(std::move(setup)),
      callbacks_(std::move(callbacks)),
      bus_name_(next_bus_name()),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  menu_ =
      std::make_unique<DbusMenu>(bus_.get(), kMenuPath, setup_.menu, [this](const std::string& id) {
        if (callbacks_.menu) callbacks_.menu(id);
      });
  if (GDBusInterfaceInfo* info = interface_info())
    registration_ = g_dbus_connection_register_object(bus_.get(), kItemPath, info, &kVTable, this,
                                                      nullptr, nullptr);
  own_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  // Called at once with the current owner (or its absence), then on every change: a restarted
  // watcher has forgotten us, so each appearance registers the item again.
  host_signal_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, kWatcherName, "StatusNotifierHostRegistered", "/StatusNotifierWatcher",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
  dropped_signal_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, kWatcherName, "StatusNotifierItemUnregistered", "/StatusNotifierWatcher",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_item_unregistered, this, nullptr);
  watch_id_ =
      g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// An id of zero means that step never took hold and has nothing to undo. Cancelling makes
// outstanding replies finish with a cancelled error, which their callbacks check before they touch
// the item.
SniItem::~SniItem() {
  g_cancellable_cancel(cancellable_.get());
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (host_signal_) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_);
  if (dropped_signal_) g_dbus_connection_signal_unsubscribe(bus_.get(), dropped_signal_);
  if (retry_source_) g_source_remove(retry_source_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
  menu_.reset();
}

void SniItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  // A new watcher starts with a full allowance of retries, whatever the last one did.
  item.retries_ = 0;
  item.register_with(owner);
}

void SniItem::register_with(const std::string& owner) {
  // Keeps the watcher's unique name, so later calls and the sender check in on_item_unregistered
  // concern this very instance and not a successor.
  watcher_owner_ = owner;
  // Our name request went out first on this connection, so the watcher can already see it.
  g_dbus_connection_call(bus_.get(), owner.c_str(), "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), on_registered,
                         this);
}

// A watcher may accept the item and drop it later: the GNOME Shell extension does when its
// proxy for the item fails to set up (it logs "Argument two may not be null"), and then shows
// nothing. The item no longer counts as shown and registers again, a few times in a row at most.
void SniItem::on_item_unregistered(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar*, GVariant* params, gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  const char* dropped = nullptr;
  // The arguments come from another process, so their type is checked before they are unpacked.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  g_variant_get(params, "(&s)", &dropped);
  const char* unique = g_dbus_connection_get_unique_name(item.bus_.get());
  const std::string_view name = dropped;
  // A watcher may list the item by its bus name or as unique name, "@" and path, such as
  // ":1.42@/StatusNotifierItem". Including the "@" keeps ":1.4" from matching an item of ":1.42".
  const bool ours =
      name == item.bus_name_ || (unique && name.starts_with(std::string(unique) + "@"));
  // A drop counts if the current watcher sent it and had accepted the item; a signal that arrives
  // before acceptance or from an earlier watcher changes nothing.
  if (!ours || !item.accepted_ || item.watcher_owner_ != sender) return;
  item.accepted_ = false;
  item.set_registered(false);
  // The counter goes back to zero when a watcher appears, not when it accepts. With one that keeps
  // accepting and dropping, the first three drops each lead to another attempt and the fourth
  // leaves the item unregistered.
  if (item.retry_source_ || item.retries_ >= 3) return;
  ++item.retries_;
  item.retry_source_ = g_timeout_add_seconds(1, on_register_again, self);
}

gboolean SniItem::on_register_again(gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  // Returning G_SOURCE_REMOVE ends this timer, so its id is cleared first; otherwise the
  // destructor would remove a source that is gone and later drops would see a retry still pending.
  item.retry_source_ = 0;
  // If the watcher vanished during the wait its owner is empty, and on_watcher_appeared takes over
  // when one returns.
  if (!item.watcher_owner_.empty()) item.register_with(item.watcher_owner_);
  return G_SOURCE_REMOVE;
}

// Also runs at the start when no watcher exists, so the owner hears of that through the
// registration callback too.
void SniItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  item.accepted_ = false;
  item.watcher_owner_.clear();
  item.set_registered(false);
}

void SniItem::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  GErrorPtr error(raw_error);
  // Has to come before self is used: after a cancellation that pointer may refer to a destroyed
  // item.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return;  // the item is gone
  auto& item = *static_cast<SniItem*>(self);
  // Any failure, be it a refusal, a timeout or a lost connection, leaves the reply null.
  item.accepted_ = reply != nullptr;
  if (!item.accepted_) {
    item.set_registered(false);
    return;
  }
  // A watcher without a host draws nothing: ask before counting the item as shown.
  g_dbus_connection_call(item.bus_.get(), item.watcher_owner_.c_str(), "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, item.cancellable_.get(),
                         on_host_answer, self);
}

void SniItem::on_host_answer(GObject* source, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  GErrorPtr error(raw_error);
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // A watcher that cannot say whether a host draws items is not taken at its word: the item
  // counts as shown once a host announces itself.
  bool host = false;
  if (reply) {
    // The answer is a tuple holding a variant that holds the boolean, so it is unwrapped twice and
    // its type checked at the end.
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr inner(g_variant_get_variant(value.get()));
    if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN))
      host = g_variant_get_boolean(inner.get());
  }
  auto& item = *static_cast<SniItem*>(self);
  // The item may have been dropped, or the watcher may have vanished, while the question was under
  // way; a late answer must not bring it back.
  if (item.accepted_) item.set_registered(host);
}

void SniItem::on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  // An announcement before acceptance can be ignored, because on_registered asks about hosts once
  // the item is accepted.
  if (item.accepted_) item.set_registered(true);
}

void SniItem::set_registered(bool registered) {
  // Stored before the callback runs, so registered() already gives the new value inside it.
  registered_ = registered;  // reported even when unchanged: a refused first attempt counts
  if (callbacks_.registration) callbacks_.registration(registered);
}

// The signal carries no text; hosts read the ToolTip property again, so the new text has to be
// stored before it is emitted. Unchanged text causes no bus traffic.
void SniItem::set_tooltip(std::string text) {
  if (text == setup_.tooltip) return;
  setup_.tooltip = std::move(text);
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kInterface, "NewToolTip", nullptr,
                                nullptr);
}

// Builds a fresh floating variant on each call, which the receiver takes over; null stands for an
// unknown name and becomes a D-Bus error in on_get_property.
GVariant* SniItem::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(setup_.id.c_str());
  if (name == "Title") return g_variant_new_string(setup_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps_of(setup_.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  // The icon travels as pixels in IconPixmap, so the name-based alternatives stay empty.
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  // The text goes in the third field, the tooltip's title; the icon name, pixmaps and description
  // are left empty.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), setup_.tooltip.c_str(), "");
  // False tells hosts that the item is more than a menu, so a primary click can arrive as
  // Activate.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// The arguments must match the signature in the introspection XML; a name not handled here is
// ignored, as on_method has already replied.
void SniItem::method(std::string_view name, GVariant* params) {
  gint32 x = 0, y = 0;
  if (name == "ProvideXdgActivationToken") {
    // Sent just before Activate by hosts on Wayland: the compositor lets a window that presents
    // itself with the token take the focus.
    const char* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    // Copied, because the unpacked pointer borrows from params.
    activation_token_ = token ? token : "";
  } else if (name == "Activate") {
    // Taken out as it is used, so a token serves one activation: a second Activate without a new
    // token passes an empty string.
    std::string token = std::exchange(activation_token_, {});
    if (callbacks_.activate) callbacks_.activate(token);
  } else if (name == "ContextMenu") {
    g_variant_get(params, "(ii)", &x, &y);
    if (callbacks_.context_menu) callbacks_.context_menu(x, y);
  }
  // SecondaryActivate (a middle click) and Scroll do nothing, as on the other trays.
}

}  // namespace quillory::platform::gtk
