// The tray icon. A status notifier item (D-Bus) reaches GNOME with the AppIndicator extension,
// KDE Plasma and the Wayland panels; while no watcher takes it, a GtkStatusIcon stands in for
// the XEmbed system trays (Xfce, MATE, Cinnamon, most X11 panels). Both carry the tooltip, the
// left click and the same menu.
#include "platform/gtk/gtk_internal.h"

#include <string_view>

// From gdk/gdkx.h, which would bring the X11 macros (Status, None) into this file.
extern "C" {
void gdk_x11_display_error_trap_push(GdkDisplay* display);
void gdk_x11_display_error_trap_pop_ignored(GdkDisplay* display);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is deprecated in GTK 3 but still the XEmbed tray

    namespace quillory::platform::gtk {
  namespace {

  // Showing the status icon docks it into the X system tray (XEmbed). A tray that goes away
  // mid-way makes the X server answer with an error, which GDK treats as fatal unless it is
  // trapped; the icon then simply stays undocked.
  void set_icon_visible(GtkStatusIcon* icon, bool visible) {
    if (!icon) return;
    GdkDisplay* display = gdk_display_get_default();
    const bool x11 = display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
    if (x11) gdk_x11_display_error_trap_push(display);
    gtk_status_icon_set_visible(icon, visible);
    if (x11) gdk_x11_display_error_trap_pop_ignored(display);
  }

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

  // A host asked for the menu (ContextMenu) from a D-Bus call, so there is no current event.
  // GTK needs one for the device it grabs and the anchor it places the menu at; without it the
  // popup is refused. Make up the press the host saw, at the point it named.
  GdkEvent* made_up_press(GdkWindow* window, int x, int y) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = gtk_get_current_event_time();
    event->button.button = 3;
    event->button.x = event->button.x_root = x;
    event->button.y = event->button.y_root = y;
    GdkDisplay* display = gdk_window_get_display(window);
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    return event;
  }

  void on_menu_deactivate(GtkMenuShell*, gpointer data) {
    auto& tray = *static_cast<TrayRec*>(data);
    if (tray.menu_anchor) gtk_widget_destroy(tray.menu_anchor);
  }

  void on_anchor_destroyed(GtkWidget*, gpointer data) {
    static_cast<TrayRec*>(data)->menu_anchor = nullptr;
  }

  void popup_at(TrayRec& tray, GdkWindow* window, int x, int y) {
    GdkRectangle rect{x, y, 1, 1};
    GdkEvent* press = made_up_press(window, x, y);
    gtk_menu_popup_at_rect(GTK_MENU(tray.menu), window, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
  }

  gboolean on_anchor_mapped(GtkWidget* anchor, GdkEvent*, gpointer data) {
    if (GdkWindow* window = gtk_widget_get_window(anchor))
      popup_at(*static_cast<TrayRec*>(data), window, 0, 0);
    return FALSE;
  }

  gboolean draw_nothing(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    return TRUE;  // nor GTK's own frame
  }

  // Pops the tray menu up where a host asked for it. On X11 the point is a screen position and
  // the root window anchors it. Wayland gives clients no screen positions and a popup needs a
  // mapped surface of ours to hang from: a window stands in until the menu closes. The user must
  // not see it: it paints nothing, lets the pointer through, and says it draws its own frame so
  // the compositor adds no title bar or border.
  void pop_host_menu(TrayRec& tray, int x, int y) {
    if (gtk_widget_get_mapped(tray.menu)) gtk_menu_popdown(GTK_MENU(tray.menu));
    if (tray.menu_anchor) gtk_widget_destroy(tray.menu_anchor);
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    if (std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay") {
      popup_at(tray, gdk_screen_get_root_window(gdk_display_get_default_screen(display)), x, y);
      return;
    }
    GtkWidget* anchor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    tray.menu_anchor = anchor;
    gtk_window_set_titlebar(GTK_WINDOW(anchor), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    gtk_window_set_decorated(GTK_WINDOW(anchor), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(anchor), TRUE);
    gtk_widget_set_app_paintable(anchor, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(anchor)))
      gtk_widget_set_visual(anchor, rgba);
    g_signal_connect(anchor, "draw", G_CALLBACK(draw_nothing), nullptr);
    cairo_region_t* no_input = cairo_region_create();
    gtk_widget_input_shape_combine_region(anchor, no_input);
    cairo_region_destroy(no_input);
    gtk_window_set_default_size(GTK_WINDOW(anchor), 1, 1);
    // A fixed size makes tiling compositors (sway) float it instead of giving it half the screen.
    gtk_window_set_resizable(GTK_WINDOW(anchor), FALSE);
    g_signal_connect(anchor, "destroy", G_CALLBACK(on_anchor_destroyed), &tray);
    g_signal_connect(anchor, "map-event", G_CALLBACK(on_anchor_mapped), &tray);
    gtk_widget_show(anchor);
  }

  bool shown(const TrayRec& tray) {
    if (tray.sni && tray.sni->registered()) return true;
    GtkStatusIcon* icon = tray.icon.get();
    return icon && gtk_status_icon_get_visible(icon) && gtk_status_icon_is_embedded(icon);
  }

  // Tells the core when the last host stopped showing the tray.
  void note_presence(TrayRec& tray) {
    const bool now = shown(tray);
    const bool lost = tray.was_shown && !now;
    tray.was_shown = now;
    Impl& impl = *tray.impl;
    if (lost && impl.setup_done && !impl.quitting && impl.handlers.run_event)
      impl.handlers.run_event(impl.app, {RunEventKind::tray_gone, 0});
  }

  void on_embedded(GObject*, GParamSpec*, gpointer data) {
    note_presence(*static_cast<TrayRec*>(data));
  }

  void destroy_tray(TrayRec& tray) {
    tray.sni.reset();
    disconnect_all(tray.connections);
    if (tray.icon) set_icon_visible(tray.icon.get(), false);
    if (tray.menu_anchor) gtk_widget_destroy(tray.menu_anchor);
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
    callbacks.activate = [rec](const std::string& token) {
      // The window the click brings back presents itself with the host's token.
      if (WindowRec* main = rec->impl->find(rec->impl->primary_label()); main && !token.empty())
        gtk_window_set_startup_id(main->window, token.c_str());
      report(*rec, MouseButton::left, ButtonState::down);
      report(*rec, MouseButton::left, ButtonState::up);
    };
    callbacks.context_menu = [rec](int x, int y) { pop_host_menu(*rec, x, y); };
    callbacks.menu = [rec](const std::string& id) {
      Impl& impl = *rec->impl;
      if (impl.handlers.menu) impl.handlers.menu(impl.app, id);
    };
    callbacks.registration = [rec](bool registered) {
      set_icon_visible(rec->icon.get(), !registered);
      note_presence(*rec);
    };
    // Decided now, so a desktop with a watcher never flashes the fallback icon.
    const bool watcher = watcher_present(bus.get());
    tray.sni = std::make_unique<SniItem>(bus.get(), std::move(setup), std::move(callbacks));
    set_icon_visible(tray.icon.get(), !watcher);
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
    // XEmbed trays exist only on X11. Elsewhere the status icon has no widgets, and building one
    // from a pixbuf asks an absent widget for its scale factor (a critical on every Wayland start).
    GdkDisplay* display = gdk_display_get_default();
    if (display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display")
      tray->icon = GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* icon = tray->icon.get();
    tray->menu = build_menu(*impl_, options.menu);
    g_object_ref_sink(tray->menu);
    gtk_widget_show_all(tray->menu);

    if (icon) {
      gtk_status_icon_set_visible(icon, FALSE);
      gtk_status_icon_set_title(icon, impl_->options.identity.product_name.c_str());
      gtk_status_icon_set_name(icon, impl_->options.identity.application_id.c_str());
      gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
      auto connect = [&](const char* signal, GCallback callback) {
        tray->connections.push_back({icon, g_signal_connect(icon, signal, callback, tray.get())});
      };
      connect("button-press-event", G_CALLBACK(on_press));
      connect("button-release-event", G_CALLBACK(on_release));
      connect("popup-menu", G_CALLBACK(on_popup));
      connect("notify::embedded", G_CALLBACK(on_embedded));
    }
    tray->connections.push_back(
        {tray->menu,
         g_signal_connect(tray->menu, "deactivate", G_CALLBACK(on_menu_deactivate), tray.get())});
    attach_sni(*tray, options);
    if (!tray->sni) set_icon_visible(icon, true);
    impl_->trays.emplace(options.id, std::move(tray));
    return {};
  }

  bool GtkApp::has_tray_impl(std::string_view id) {
    return impl_->trays.contains(id);
  }

  bool GtkApp::tray_shown_impl(std::string_view id) {
    auto it = impl_->trays.find(id);
    return it != impl_->trays.end() && shown(*it->second);
  }

  Status GtkApp::set_tray_tooltip_impl(std::string_view id, std::string_view tooltip) {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return fail("tray not found: " + std::string(id));
    if (GtkStatusIcon* icon = it->second->icon.get())
      gtk_status_icon_set_tooltip_text(icon, std::string(tooltip).c_str());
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
