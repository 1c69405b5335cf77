// Menus drawn from the core's model. GTK has no global menu bar, so the application menu is a
// menu bar at the top of the `main` window. Items with an id are reachable by it; standard items
// act natively.
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/menu_rules.h"

namespace quillory::platform::gtk {
namespace {

// Keys for the data build_item hangs on a widget: the id is a string the widget owns, the standard
// item an integer packed into the pointer itself.
constexpr const char* kIdKey = "quillory-menu-id";
constexpr const char* kStandardKey = "quillory-standard";

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
  // A check item has already flipped its mark (the class handler runs first).
  if (id && impl.handlers.menu) impl.handlers.menu(impl.app, id);
}

void on_standard_activate(GtkMenuItem* widget, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  auto which =
      static_cast<StandardItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kStandardKey)));
  WindowRec* front = front_window(impl);
  switch (which) {
    case StandardItem::quit:
      impl.app.request_exit(0);
      return;
    case StandardItem::hide:
      // Hiding leaves the windows in the map and the loop running, so they can be shown again.
      for (auto& [label, rec] : impl.windows) gtk_widget_hide(GTK_WIDGET(rec->window));
      return;
    case StandardItem::minimize:
      if (front) gtk_window_iconify(front->window);
      return;
    case StandardItem::close_window:
      if (front) gtk_window_close(front->window);  // a close request, as the title bar's button
      return;
    default:
      break;
  }
  // Only the editing items have a command; none yields an empty one and nothing happens.
  std::string command(editing_command(which));
  if (front && !command.empty())
    webkit_web_view_execute_editing_command(front->view, command.c_str());
}

// Keeps menu_items free of dangling widgets. The widget comparison matters when two menus use the
// same id: the later item has taken over the entry, so destroying the earlier widget must not
// erase it.
void on_item_destroy(GtkWidget* widget, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
  if (!id) return;
  if (auto it = impl.menu_items.find(std::string_view(id));
      it != impl.menu_items.end() && it->second.widget == widget)
    impl.menu_items.erase(it);
}

// Quit gets a working Ctrl+Q through the accelerator group, while copy only has Ctrl+C drawn
// beside its label. Without a group even quit's key is merely drawn.
void set_accelerator(Impl& impl, GtkWidget* item, StandardItem which) {
  std::string text(standard_accelerator(which));
  if (text.empty()) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text.c_str(), &key, &mods);
  if (accelerator_bound(which) && impl.accels) {
    gtk_widget_add_accelerator(item, "activate", impl.accels, key, mods, GTK_ACCEL_VISIBLE);
  } else if (auto* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);  // shown only
  }
}

// Builds one widget and, if the item has an id, registers it in menu_items. Submenus recurse
// through build_menu, so nested items become reachable by id too. The caller must put the result
// into a menu shell, which then owns it.
GtkWidget* build_item(Impl& impl, const MenuItem& item) {
  const std::string label = menu_label(item);
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::separator:
      // A separator leaves early, so its id and enabled flag are ignored.
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::submenu:
      widget = gtk_menu_item_new_with_label(label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(impl, item.children));
      break;
    case MenuItem::Kind::check:
      widget = gtk_check_menu_item_new_with_label(label.c_str());
      // Set before on_item_activate is connected below; otherwise an item that starts checked
      // would report a choice the user never made.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuItem::Kind::standard:
      widget = gtk_menu_item_new_with_label(label.c_str());
      g_object_set_data(G_OBJECT(widget), kStandardKey,
                        GINT_TO_POINTER(static_cast<int>(item.standard)));
      g_signal_connect(widget, "activate", G_CALLBACK(on_standard_activate), &impl);
      set_accelerator(impl, widget, item.standard);
      break;
    case MenuItem::Kind::item:
      widget = gtk_menu_item_new_with_label(label.c_str());
      break;
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.id.empty()) {
    // The widget keeps its own copy of the id, freed with it, so the handlers don't depend on the
    // model's lifetime.
    g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id.c_str()), g_free);
    MenuEntry entry{widget, item.kind == MenuItem::Kind::check, 0};
    // Standard and submenu items with an id can be found and disabled, but they don't reach
    // handlers.menu and their activate id stays 0.
    if (item.kind == MenuItem::Kind::item || item.kind == MenuItem::Kind::check)
      entry.activate = g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &impl);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_item_destroy), &impl);
    // With duplicate ids the item built last wins.
    impl.menu_items.insert_or_assign(item.id, entry);
  }
  return widget;
}

// The pointer is borrowed from the map and holds until the entry is erased, which happens when its
// widget is destroyed.
MenuEntry* find_entry(Impl& impl, std::string_view id) {
  auto it = impl.menu_items.find(id);
  return it == impl.menu_items.end() ? nullptr : &it->second;
}

Status no_item(std::string_view id) {
  return fail("menu item not found: " + std::string(id));
}

}  // namespace

GtkWidget* build_menu(Impl& impl, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  // Submenus pass through here as well, so every level shares the one accelerator group.
  if (impl.accels) gtk_menu_set_accel_group(GTK_MENU(menu), impl.accels);
  for (const auto& item : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(impl, item));
  return menu;
}

void attach_menu_bar(Impl& impl, WindowRec& rec) {
  if (!impl.app_menu || rec.label != impl.primary_label()) return;
  // The old bar goes first: destroying its items removes their entries before the new items
  // register, often under the same ids.
  if (rec.menu_bar) gtk_widget_destroy(rec.menu_bar);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : *impl.app_menu)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(impl, item));
  gtk_box_pack_start(rec.box, bar, FALSE, FALSE, 0);
  // Packing at the start places the bar after the children already there, so it has to be moved to
  // the top.
  gtk_box_reorder_child(rec.box, bar, 0);
  gtk_widget_show_all(bar);
  rec.menu_bar = bar;
}

Status GtkApp::set_app_menu_impl(const std::vector<MenuItem>& items) {
  // Stored first because attach_menu_bar reads it from there. A missing primary window is no
  // error; the model simply stays stored.
  impl_->app_menu = items;
  if (auto* main = impl_->find(impl_->primary_label())) attach_menu_bar(*impl_, *main);
  return {};
}

Result<bool> GtkApp::menu_item_checked_impl(std::string_view id) {
  auto* entry = find_entry(*impl_, id);
  if (!entry) return fail(no_item(id).error());
  // An item without a mark reads as unchecked, whereas setting its mark is an error.
  if (!entry->check) return false;
  return static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry->widget)));
}

Status GtkApp::set_menu_item_checked_impl(std::string_view id, bool checked) {
  auto* entry = find_entry(*impl_, id);
  if (!entry) return no_item(id);
  // Past this check entry->activate is a real handler id, since build_item connects one for each
  // check item it registers.
  if (!entry->check) return fail("menu item is not a check item: " + std::string(id));
  // Setting the mark emits "activate"; that is not the user choosing the item.
  g_signal_handler_block(entry->widget, entry->activate);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget), checked);
  g_signal_handler_unblock(entry->widget, entry->activate);
  return {};
}

Result<bool> GtkApp::menu_item_enabled_impl(std::string_view id) {
  auto* entry = find_entry(*impl_, id);
  if (!entry) return fail(no_item(id).error());
  // This is the item's own flag: an enabled item inside a disabled submenu still reports true.
  return static_cast<bool>(gtk_widget_get_sensitive(entry->widget));
}

Status GtkApp::set_menu_item_enabled_impl(std::string_view id, bool enabled) {
  auto* entry = find_entry(*impl_, id);
  if (!entry) return no_item(id);
  gtk_widget_set_sensitive(entry->widget, enabled);
  return {};
}

// The widget stays owned by its menu, and replacing the application menu destroys the old bar's
// widgets, so look it up again afterwards.
GtkWidget* GtkApp::menu_widget(std::string_view id) {
  auto* entry = find_entry(*impl_, id);
  return entry ? entry->widget : nullptr;
}

}  // namespace quillory::platform::gtk
