// Windows and their web views: creation, the window hooks of the seam, and the toolkit events
// that become page-load and window events.
#include <algorithm>
#include <cstdio>

#include "base/url.h"
#include "platform/gtk/geometry.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/scheme_rules.h"

// From gdk/gdkx.h, which would bring the X11 macros (Status, None) into this file.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

namespace quillory::platform::gtk {

// The check before each disconnect is needed because GObject warns about a handler id it no longer
// knows, which can happen once an instance has been torn down. Clearing the list makes a second
// call do nothing.
void disconnect_all(std::vector<Connection>& connections) {
  for (const auto& c : connections)
    if (c.instance && g_signal_handler_is_connected(c.instance, c.id))
      g_signal_handler_disconnect(c.instance, c.id);
  connections.clear();
}

// The pointer is borrowed from the map's unique_ptr. It stays good until the entry leaves the map,
// so do not keep it across a call that may destroy the window.
WindowRec* Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

namespace {

// Shared by the hooks below, so that an unknown label gives the same error text everywhere, with
// the label at its end.
Status no_window(std::string_view label) {
  return fail(std::string(App::kWindowNotFound).append(label));
}

// Every callback receives the address of rec as its raw user data. The record must therefore stay
// at one address and outlive its connections; the stored ids are what disconnect_all uses to cut
// them before the record is freed.
template <class Fn>
void connect(WindowRec& rec, gpointer instance, const char* signal, Fn callback) {
  gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), &rec);
  rec.connections.push_back({instance, id});
}

// Without a handler, refused is left as the caller set it, so on_delete's initial false lets the
// close go ahead. Nothing in rec is read after the handler returns.
void fire_window_event(WindowRec& rec, WindowEventKind kind, bool* refused = nullptr) {
  Impl& impl = *rec.impl;
  if (!impl.handlers.window_event) return;
  bool answer = impl.handlers.window_event(impl.app, {rec.label, kind});
  if (refused) *refused = answer;
}

// The floor of 1 matters to set_outer_size_impl, which divides by this value.
int scale_of(GtkWindow* window) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// The outer frame in logical pixels: from the window system once the window exists there,
// else what GTK will ask for.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  // A GdkWindow exists only once the widget is realized. Its frame extents include what the window
  // manager draws around the window, while the fallback below has no frame to count.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
  }
  gtk_window_get_position(window, &frame.x, &frame.y);
  gtk_window_get_size(window, &frame.width, &frame.height);
  return frame;
}

// By the display's class name: the backends' headers bring X11 macros (Status, None) with them.
DisplayServer display_server_of(GdkDisplay* display) {
  // A missing display and a backend of any other type both end as none, so callers need no null
  // check of their own.
  if (!display) return DisplayServer::none;
  std::string_view type = G_OBJECT_TYPE_NAME(display);
  if (type == "GdkWaylandDisplay") return DisplayServer::wayland;
  if (type == "GdkX11Display") return DisplayServer::x11;
  return DisplayServer::none;
}

// Logical pixels kept free at the top and the bottom of a Wayland monitor.
constexpr int kWaylandBarReserve = 40;
// The work area of the monitor that shows `window` (when mapped), else of the primary or first
// monitor, in logical pixels.
GdkMonitor* logical_work_area(GdkDisplay* display, GtkWindow* window, GdkRectangle& area) {
  // area is written only when a monitor is found; on a null return it keeps what the caller put
  // there. Callers pass an empty rectangle and can rely on that.
  GdkMonitor* monitor = nullptr;
  if (!display) return nullptr;
  if (GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
      gdk && gtk_widget_get_mapped(GTK_WIDGET(window)))
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  // The primary monitor can be null even with screens attached, notably on Wayland, which has no
  // such notion. Hence the further step to monitor 0.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return nullptr;
  gdk_monitor_get_workarea(monitor, &area);
  // A 1920x1080 monitor at y 0 becomes y 40 with height 1000. At a height of 80 or less nothing is
  // cut, since the result would be empty or negative.
  if (display_server_of(display) == DisplayServer::wayland &&
      area.height > 2 * kWaylandBarReserve) {
    // Wayland gives clients the whole monitor, bars included, and compositors such as sway
    // centre a floating window over all of it: keep room for a bar at either edge.
    area.y += kWaylandBarReserve;
    area.height -= 2 * kWaylandBarReserve;
  }
  return monitor;
}

// --- toolkit events ---------------------------------------------------------------------------

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  bool refused = false;
  // The handler's answer decides: true means the application refuses the close and the window
  // stays as it is.
  fire_window_event(rec, WindowEventKind::close_requested, &refused);
  // Destroying the widget runs on_destroy before this call returns, and that frees the record. rec
  // must not be used after this line.
  if (!refused) gtk_widget_destroy(widget);
  return TRUE;  // GTK's default would destroy the window even when refused
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  // A copy, because the label is needed as the lookup key and again for the event, whatever
  // happens to the record.
  std::string label = rec.label;
  // Cut the connections first: their user data points at the record, which is freed when this
  // function returns.
  disconnect_all(rec.connections);
  auto node = impl.windows.extract(label);  // keeps rec alive until the event has run
  // The entry has already left the map, so a handler that looks the label up finds no window and
  // may create a new one under the same name.
  if (impl.handlers.window_event)
    impl.handlers.window_event(impl.app, {label, WindowEventKind::destroyed});
}

// The first event only stores a frame, as there is nothing to compare with. Later, going from
// 100,100 800x600 to 120,100 900x600 fires moved and then resized; an event that leaves the frame
// equal fires neither.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  GdkRectangle now = frame_of(GTK_WINDOW(widget));
  std::optional<GdkRectangle> before = rec.last_frame;
  // Stored before the handlers run, so a configure event they cause is compared with this frame
  // and not with the older one.
  rec.last_frame = now;
  if (before && (before->x != now.x || before->y != now.y))
    fire_window_event(rec, WindowEventKind::moved);
  if (before && (before->width != now.width || before->height != now.height))
    fire_window_event(rec, WindowEventKind::resized);
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  int scale = scale_of(rec.window);
  // A property notification does not prove that the value differs, so it is compared with the last
  // one reported. create_window sets the starting value.
  if (scale == rec.last_scale) return;
  rec.last_scale = scale;
  fire_window_event(rec, WindowEventKind::scale_factor_changed);
}

// One signal serves both directions: the property is read back to tell gaining the focus from
// losing it.
void on_active(GObject*, GParamSpec*, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  fire_window_event(
      rec, gtk_window_is_active(rec.window) ? WindowEventKind::focused : WindowEventKind::blurred);
}

gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer data) {
  // Interned once and kept, so that later events cost only an atom comparison.
  static const GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  // X11 window managers set this property when they frame a window, which can change the outer
  // size without a configure event. Other property changes are ignored.
  if (event->atom == extents)
    fire_window_event(*static_cast<WindowRec*>(data), WindowEventKind::frame_changed);
  return FALSE;
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  fire_window_event(*static_cast<WindowRec*>(data), WindowEventKind::shown);
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  // WebKit follows this signal with a load-changed event for the finished state, which is where
  // the flag is read. It is reset when the next load starts.
  static_cast<WindowRec*>(data)->load_failed = true;
  return FALSE;  // WebKit shows its error page
}

// WebKit finishes an HTTP error answer like any page: its status says it failed.
bool load_failed(const WindowRec& rec, WebKitWebView* view) {
  if (rec.load_failed) return true;
  // Either the resource or its response may be missing. The status then stays 0 and counts as no
  // failure, as for content that did not come over HTTP. A 304 is fine; a 404 is a failure.
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  return status >= 400;
}

// Started and finished go to the page_load handler, while committed only updates the record and
// the bridge. A redirect falls under default, so committed_uri takes the address the load ended up
// at.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& rec = *static_cast<WindowRec*>(data);
  Impl& impl = *rec.impl;
  const char* uri = webkit_web_view_get_uri(view);
  // The view has no URI before its first load, and building a string from a null pointer is
  // undefined.
  std::string url = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Clears the mark of the previous load; otherwise one failure would make each later page
      // report as failed.
      rec.load_failed = false;
      bridge_load_started(rec);
      if (impl.handlers.page_load)
        impl.handlers.page_load(impl.app, {rec.label, url, LoadPhase::started});
      break;
    case WEBKIT_LOAD_COMMITTED:
      // From here on the view shows the new document; its calls carry its origin.
      rec.committed_uri = url;
      bridge_load_committed(rec);
      break;
    case WEBKIT_LOAD_FINISHED:
      if (impl.handlers.page_load)
        impl.handlers.page_load(impl.app,
                                {rec.label, url, LoadPhase::finished, load_failed(rec, view)});
      break;
    default:
      break;
  }
}

GObjectPtr<GtkCssProvider> background_style(const Rgba& color) {
  auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  // With channels up to 255 the finished rule takes 56 characters, well inside the buffer. Recount
  // if the rule grows, as snprintf would cut it without notice.
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.3f); }", color.r,
                color.g, color.b, color.a / 255.0);
  // The length of -1 makes GTK read up to the terminating zero. The null error pointer means a
  // parse error is not returned to the caller.
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  return provider;
}

}  // namespace

// Both refusals come before any GTK object is made, so there is nothing to undo. After them the
// order counts: build the widgets, connect the signals, register the record, show the window, and
// load the page last.
Status create_window(Impl& impl, const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (impl.find(options.label))
    return fail("a window labelled " + options.label + " already exists");

  // On the heap so that its address holds: the signal callbacks keep a pointer to the record, and
  // moving the unique_ptr into the map later does not move what it points at.
  auto owned = std::make_unique<WindowRec>();
  WindowRec& rec = *owned;
  rec.impl = &impl;
  rec.label = options.label;

  rec.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = rec.window;
  // GtkApplication keeps running while it has windows, so membership ties the application's life
  // to them.
  if (impl.application) gtk_application_add_window(impl.application, window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_role(window, options.label.c_str());
  // Overlay title bars and traffic-light insets are macOS details: GTK draws normal decorations.
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_resizable(window, options.resizable);
  {
    // No window is passed, since this one is not mapped yet: the area comes from the primary or
    // the first monitor.
    GdkRectangle area{};  // stays empty without a monitor: then as asked
    (void)logical_work_area(gtk_widget_get_display(GTK_WIDGET(window)), nullptr, area);
    const auto [width, height] =
        opening_size(static_cast<int>(options.width), static_cast<int>(options.height),
                     static_cast<int>(options.min_width), static_cast<int>(options.min_height),
                     area.width, area.height);
    gtk_window_set_default_size(window, width, height);
  }
  // One minimum is enough to set the hint; the other dimension then goes in as 0 and sets no
  // limit.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_width);
    hints.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (impl.window_icon) gtk_window_set_icon(window, impl.window_icon.get());
  // With no parent wanted the label is empty, which finds nothing because empty labels are refused
  // above. An unknown parent is passed over in the same way and the window opens on its own.
  if (auto* parent = impl.find(options.transient_for)) {
    // The compositor keeps it above its parent and centres it there (Wayland has no positions).
    gtk_window_set_transient_for(window, parent->window);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  if (impl.accels) gtk_window_add_accel_group(window, impl.accels);

  rec.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec.box));

  rec.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The bridge is attached to the content manager before the view exists, and the manager can be
  // given to a view only at construction. The first document therefore already has the bridge.
  attach_bridge(impl, rec);
  rec.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", rec.content.get(), nullptr));
  // The colour is set twice: on the view, for the time before a page paints its own background,
  // and on the window, for parts the view does not cover.
  if (options.background) {
    const Rgba& c = *options.background;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(rec.view, &rgba);
    rec.style = background_style(c);
    // The provider is added to this window's own style context, so the rule does not reach other
    // windows although its selector names them all.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(rec.style.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Packed from the end and expanding: the view takes the space left over, and anything packed at
  // the start of the box sits above it.
  gtk_box_pack_end(rec.box, GTK_WIDGET(rec.view), TRUE, TRUE, 0);

  // All signals are connected before the window is shown or a page loaded, so that the first map
  // event and the first load are not missed.
  connect(rec, window, "delete-event", on_delete);
  connect(rec, window, "destroy", on_destroy);
  connect(rec, window, "configure-event", on_configure);
  connect(rec, window, "notify::scale-factor", on_scale);
  connect(rec, window, "notify::is-active", on_active);
  connect(rec, window, "map-event", on_map_event);
  // GDK delivers property events only to windows that ask for them; without this mask on_property
  // would not be called.
  gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
  connect(rec, window, "property-notify-event", on_property);
  connect(rec, rec.view, "load-changed", on_load_changed);
  connect(rec, rec.view, "load-failed", on_load_failed);
  attach_navigation_policy(rec);
  rec.last_scale = scale_of(window);

  // From here on lookups by label succeed, which handlers triggered by showing the window may
  // depend on. rec remains valid, as only its owner has moved.
  impl.windows.emplace(rec.label, std::move(owned));
  attach_menu_bar(impl, rec);

  // Applied to the box and not to the window, so a window created hidden stays hidden but has its
  // contents ready for a later show.
  gtk_widget_show_all(GTK_WIDGET(rec.box));
  if (options.visible) {
    // Presenting also asks for the focus, while a plain show leaves that choice to the window
    // manager.
    if (options.focused)
      gtk_window_present(window);
    else
      gtk_widget_show(GTK_WIDGET(window));
  }
  webkit_web_view_load_uri(rec.view, content_url(options.url).c_str());
  // This picks the view as the focus widget inside the window, so typing reaches the page once the
  // window is active.
  if (options.focused) gtk_widget_grab_focus(GTK_WIDGET(rec.view));
  return {};
}

// Handlers are disconnected before each destroy, so on_destroy does not run: no destroyed events
// go out, and the map being walked is not changed under the loop. The records live until the local
// map goes out of scope.
void destroy_all_windows(Impl& impl) {
  auto windows = std::move(impl.windows);
  // A moved-from map is valid but its contents are unspecified; clearing makes it surely empty.
  impl.windows.clear();
  for (auto& [label, rec] : windows) {
    disconnect_all(rec->connections);
    gtk_widget_destroy(GTK_WIDGET(rec->window));
  }
}

void hide_all_windows(Impl& impl) {
  for (auto& [label, rec] : impl.windows) gtk_widget_hide(GTK_WIDGET(rec->window));
  // Hide requests may sit in the client's buffer until the main loop runs again. Flushing sends
  // them now, so the windows vanish even if the loop does not turn any more.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// Falls back in steps: the active window, then the primary label, then the first entry of the map.
// Null comes back only when there are no windows.
WindowRec* front_window(Impl& impl) {
  for (auto& [label, rec] : impl.windows)
    if (gtk_window_is_active(rec->window)) return rec.get();
  if (auto* main = impl.find(impl.primary_label())) return main;
  return impl.windows.empty() ? nullptr : impl.windows.begin()->second.get();
}

// --- the seam's window hooks --------------------------------------------------------------------

bool GtkApp::has_window_impl(std::string_view label) {
  return impl_->find(label) != nullptr;
}

Status GtkApp::create_window_impl(const WindowOptions& options) {
  // Once quitting has begun a new window would have no loop to serve it, so the caller gets the
  // same error as for a loop that is gone.
  if (impl_->quitting) return fail(std::string(kLoopGone));
  return gtk::create_window(*impl_, options);
}

Status GtkApp::navigate_impl(std::string_view label, std::string_view url) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  // The check runs on the expanded address, the very string that is loaded. about: and data:
  // addresses are passed on unparsed; any other that does not parse is refused and the current
  // page stays.
  std::string address = content_url(url);
  if (!address.starts_with("about:") && !address.starts_with("data:"))
    if (auto parsed = parse_url(address); !parsed) return fail(parsed.error());
  webkit_web_view_load_uri(rec->view, address.c_str());
  return {};
}

Status GtkApp::eval_impl(std::string_view label, std::string_view script) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  // The length is passed because a string_view need not end in a zero. No callback is given, so
  // the script's result and errors are dropped: success means only that the window was found.
  webkit_web_view_evaluate_javascript(rec->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Status GtkApp::show_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  gtk_widget_show(GTK_WIDGET(rec->window));
  return {};
}

Status GtkApp::hide_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  gtk_widget_hide(GTK_WIDGET(rec->window));
  return {};
}

Status GtkApp::unminimize_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  // Only undoes minimizing; a hidden window is not shown by it.
  gtk_window_deiconify(rec->window);
  return {};
}

Status GtkApp::minimize_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  gtk_widget_show(GTK_WIDGET(rec->window));  // a hidden window cannot go to the task bar
  gtk_window_iconify(rec->window);
  return {};
}

bool GtkApp::frame_known_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return false;
  // The window manager adds the frame before the window is mapped; until then the outer size
  // is the bare window's.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(rec->window));
  // All three must hold: a window in the window system, mapped by GTK, and not withdrawn. Before
  // that, sizes read through frame_of may lack the frame.
  return gdk && gtk_widget_get_mapped(GTK_WIDGET(rec->window)) &&
         (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
}

DisplayServer GtkApp::display_server_impl() {
  return display_server_of(gdk_display_get_default());
}

bool GtkApp::minimize_honoured_impl() {
  GdkDisplay* display = gdk_display_get_default();
  // Wayland compositors may ignore set_minimized and give no sign of it.
  if (display_server_of(display) != DisplayServer::x11) return false;
  // On X11 a window manager that keeps iconified windows says so.
  return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                             gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
}

Status GtkApp::focus_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  // Taking the focus does not bring a hidden window back; show() does that.
  if (gtk_widget_get_visible(GTK_WIDGET(rec->window))) gtk_window_present(rec->window);
  // Done for a hidden window too: the view is then the focus widget when the window is next shown.
  gtk_widget_grab_focus(GTK_WIDGET(rec->view));
  return {};
}

Result<bool> GtkApp::is_visible_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(no_window(label).error());
  // This is the widget's own flag. Minimizing does not clear it, so a minimized window still
  // counts as visible.
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(rec->window)));
}

Result<bool> GtkApp::is_minimized_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(no_window(label).error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(rec->window));
  // A window that was not realized yet has no state to read and counts as not minimized.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<Position> GtkApp::outer_position_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(no_window(label).error());
  GdkRectangle frame = frame_of(rec->window);
  return physical_position(frame.x, frame.y, scale_of(rec->window));
}

Result<Size> GtkApp::outer_size_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(no_window(label).error());
  GdkRectangle frame = frame_of(rec->window);
  return physical_size(frame.width, frame.height, scale_of(rec->window));
}

Status GtkApp::set_outer_position_impl(std::string_view label, Position position) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  // GTK moves windows in logical pixels, so the physical position is converted first. Wayland
  // gives clients no say in their position, so success there means only that the request was made.
  auto [x, y] = logical_position(position, scale_of(rec->window));
  gtk_window_move(rec->window, x, y);  // places the frame's top-left corner (north-west gravity)
  return {};
}

Status GtkApp::set_outer_size_impl(std::string_view label, Size size) {
  auto* rec = impl_->find(label);
  if (!rec) return no_window(label);
  const int scale = scale_of(rec->window);
  // GTK sizes the content; the frame around it is what the outer size has beyond that.
  GdkRectangle frame = frame_of(rec->window);
  int width = 0, height = 0;
  gtk_window_get_size(rec->window, &width, &height);
  // Worked through at scale 2: 1600x1200 physical is 800x600 logical. If the frame is 800x630
  // around content of 800x600, the extra height is 30, so GTK is asked for 800x570. The floor of 0
  // covers a frame reported smaller than the content.
  const int extra_w = std::max(0, frame.width - width);
  const int extra_h = std::max(0, frame.height - height);
  // The division drops any remainder, and the floor of 1 is there because GTK rejects sizes of
  // zero or less.
  gtk_window_resize(rec->window, std::max(1, static_cast<int>(size.width) / scale - extra_w),
                    std::max(1, static_cast<int>(size.height) / scale - extra_h));
  return {};
}

Result<WorkArea> GtkApp::work_area_impl(std::string_view label) {
  auto* rec = impl_->find(label);
  if (!rec) return fail(no_window(label).error());
  GdkRectangle area{};
  GdkMonitor* monitor =
      logical_work_area(gtk_widget_get_display(GTK_WIDGET(rec->window)), rec->window, area);
  if (!monitor) return fail("no monitor");
  // The monitor's own scale is used, not the window's: the area belongs to the monitor, which may
  // be a fallback the window is not on.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  Position origin = physical_position(area.x, area.y, scale);
  Size extent = physical_size(area.width, area.height, scale);
  return WorkArea{origin.x, origin.y, extent.width, extent.height};
}

// Hands out a borrowed widget, null for an unknown label. The pointer ends with the window, so
// look it up again instead of storing it.
GtkWindow* GtkApp::gtk_window(std::string_view label) {
  auto* rec = impl_->find(label);
  return rec ? rec->window : nullptr;
}

WebKitWebView* GtkApp::web_view(std::string_view label) {
  auto* rec = impl_->find(label);
  return rec ? rec->view : nullptr;
}

}  // namespace quillory::platform::gtk
