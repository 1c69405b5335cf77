// The tray icon. A status notifier item (D-Bus) reaches GNOME with the AppIndicator extension,
// KDE Plasma and the Wayland panels; while no watcher takes it, a GtkStatusIcon stands in for
// the XEmbed system trays (Xfce, MATE, Cinnamon, most X11 panels). Both carry the tooltip, the
// left click and the same menu.
#include "platform/gtk/gtk_internal.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is deprecated in GTK 3 but still the XEmbed tray

    namespace quillory::platform::gtk {
  namespace {

  MouseButton button_of(guint button) {
    switch (button) {
      case 2:
        return MouseButton::middle;
      case 3:
        return MouseButton::right;
      default:
        return MouseButton::left;
    }
  }

  void report(TrayRec& tray, MouseButton button, ButtonState state) {
    Impl& impl = *tray.impl;
    if (impl.handlers.tray) impl.handlers.tray(impl.app, {tray.id, button, state});
  }

  void report(TrayRec& tray, const GdkEventButton* event, ButtonState state) {
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE)
      return;  // no double clicks
    report(tray, button_of(event->button), state);
  }

  gboolean on_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayRec*>(data);
    report(tray, event, ButtonState::down);
    if (tray.menu_on_left_click && event->button == 1 && event->type == GDK_BUTTON_PRESS)
      gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                     event->button, event->time);
    return FALSE;  // the secondary click goes on to "popup-menu"
  }

  gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    report(*static_cast<TrayRec*>(data), event, ButtonState::up);
    return FALSE;
  }

  void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto& tray = *static_cast<TrayRec*>(data);
    gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
  }

  void destroy_tray(TrayRec& tray) {
    tray.sni.reset();
    disconnect_all(tray.connections);
    if (tray.icon) gtk_status_icon_set_visible(tray.icon.get(), FALSE);
    if (tray.menu) {
      gtk_widget_destroy(tray.menu);
      g_object_unref(tray.menu);
      tray.menu = nullptr;
    }
    tray.icon.reset();
  }

  GObjectPtr<GDBusConnection> tray_bus(const Impl& impl) {
    GDBusConnection* bus = nullptr;
    if (impl.tray_bus_address.empty()) {
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    } else {
      auto flags =
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      bus = g_dbus_connection_new_for_address_sync(impl.tray_bus_address.c_str(), flags, nullptr,
                                                   nullptr, nullptr);
    }
    return GObjectPtr<GDBusConnection>::adopt(bus);
  }

  // The status notifier item, when there is a bus to put it on.
  void attach_sni(TrayRec& tray, const TrayOptions& options) {
    auto bus = tray_bus(*tray.impl);
    if (!bus) return;
    const AppIdentity& identity = tray.impl->options.identity;
    SniSetup setup{identity.application_id, identity.product_name, options.icon, options.tooltip,
                   options.menu};
    TrayRec* rec = &tray;
    SniCallbacks callbacks;
    callbacks.activate = [rec] {
      report(*rec, MouseButton::left, ButtonState::down);
      report(*rec, MouseButton::left, ButtonState::up);
    };
    callbacks.context_menu = [rec](int, int) {
      gtk_menu_popup_at_pointer(GTK_MENU(rec->menu), nullptr);
    };
    callbacks.menu = [rec](const std::string& id) {
      Impl& impl = *rec->impl;
      if (impl.handlers.menu) impl.handlers.menu(impl.app, id);
    };
    callbacks.registration = [rec](bool registered) {
      gtk_status_icon_set_visible(rec->icon.get(), !registered);
    };
    // Decided now, so a desktop with a watcher never flashes the fallback icon.
    const bool watcher = watcher_present(bus.get());
    tray.sni = std::make_unique<SniItem>(bus.get(), std::move(setup), std::move(callbacks));
    gtk_status_icon_set_visible(tray.icon.get(), !watcher);
  }

  }  // namespace

  GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
    const std::size_t stride = std::size_t{icon.width} * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) return {};
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(stride)));
    g_bytes_unref(bytes);
    return pixbuf;
  }

  void destroy_trays(Impl & impl) {
    for (auto& [id, tray] : impl.trays) destroy_tray(*tray);
    impl.trays.clear();
  }

  Status GtkApp::create_tray_impl(const TrayOptions& options) {
    auto pixbuf = pixbuf_from_icon(options.icon);
    if (!pixbuf) return fail("the tray icon is not a valid RGBA image");
    if (auto it = impl_->trays.find(options.id); it != impl_->trays.end()) {
      destroy_tray(*it->second);
      impl_->trays.erase(it);
    }
    auto tray = std::make_unique<TrayRec>();
    tray->impl = impl_.get();
    tray->id = options.id;
    tray->menu_on_left_click = options.menu_on_left_click;
    tray->icon = GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* icon = tray->icon.get();
    gtk_status_icon_set_visible(icon, FALSE);
    gtk_status_icon_set_title(icon, impl_->options.identity.product_name.c_str());
    gtk_status_icon_set_name(icon, impl_->options.identity.application_id.c_str());
    gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
    tray->menu = build_menu(*impl_, options.menu);
    g_object_ref_sink(tray->menu);
    gtk_widget_show_all(tray->menu);

    auto connect = [&](const char* signal, GCallback callback) {
      tray->connections.push_back({icon, g_signal_connect(icon, signal, callback, tray.get())});
    };
    connect("button-press-event", G_CALLBACK(on_press));
    connect("button-release-event", G_CALLBACK(on_release));
    connect("popup-menu", G_CALLBACK(on_popup));
    attach_sni(*tray, options);
    if (!tray->sni) gtk_status_icon_set_visible(icon, TRUE);
    impl_->trays.emplace(options.id, std::move(tray));
    return {};
  }

  bool GtkApp::has_tray_impl(std::string_view id) {
    return impl_->trays.contains(id);
  }

  bool GtkApp::tray_shown_impl(std::string_view id) {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    const TrayRec& tray = *it->second;
    if (tray.sni && tray.sni->registered()) return true;
    GtkStatusIcon* icon = tray.icon.get();
    return icon && gtk_status_icon_get_visible(icon) && gtk_status_icon_is_embedded(icon);
  }

  Status GtkApp::set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return fail("tray not found: " + std::string(id));
    gtk_status_icon_set_tooltip_text(it->second->icon.get(), std::string(tooltip).c_str());
    if (it->second->sni) it->second->sni->set_tooltip(std::string(tooltip));
    return {};
  }

  GtkStatusIcon* GtkApp::status_icon(std::string_view id) {
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second->icon.get();
  }

  void GtkApp::use_tray_bus(std::string address) {
    impl_->tray_bus_address = std::move(address);
  }

}  // namespace quillory::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
