// The status notifier tray against a stand-in org.kde.StatusNotifierWatcher on a private bus of
// its own (a dbus-daemon per test), so no other test's tray meets the stand-in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "harness.h"
#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/main_window.h"
#include "lib/shell/menu.h"
#include "lib/shell/tray_status.h"
#include "platform/gtk/sni_item.h"
#include "test_server.h"

namespace quillory::platform::gtk::testing {
namespace {

// A private message bus: dbus-daemon started for the test and ended with it.
class PrivateBus {
 public:
  PrivateBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr))
      return;
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

GDBusConnection* connect_to(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The stand-in watcher. Lives on the main thread, whose loop answers its calls.
class Watcher {
 public:
  // `answers`: whether it tells if a host is registered (some watchers have no such property).
  explicit Watcher(const std::string& address, bool host = true, bool answers = true)
      : host_(host), answers_(answers) {
    main_call([&] {
      bus_ = connect_to(address);
      if (!bus_) return;
      static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
      object_ = g_dbus_connection_register_object(
          bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
      own_ = g_bus_own_name_on_connection(bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_acquired, nullptr, this, nullptr);
    });
    EXPECT_TRUE(eventually([&] { return acquired_.load(); })) << "the watcher got no name";
  }
  ~Watcher() {
    main_call([&] {
      if (own_) g_bus_unown_name(own_);
      if (object_) g_dbus_connection_unregister_object(bus_, object_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
    });
  }
  // A host starts drawing items.
  void host_arrives() {
    main_call([&] {
      host_ = true;
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    });
  }
  // The watcher lets an item go (StatusNotifierItemUnregistered), as a host does when it failed
  // to set the item up.
  void drop(const std::string& id) {
    main_call([&] {
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                    "StatusNotifierItemUnregistered",
                                    g_variant_new("(s)", id.c_str()), nullptr);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<Watcher*>(self)->acquired_ = true;
  }
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto& w = *static_cast<Watcher*>(self);
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(w.mutex_);
      w.items_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError** error, gpointer self) {
    auto& w = *static_cast<Watcher*>(self);
    if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
    if (!w.answers_) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      return nullptr;
    }
    return g_variant_new_boolean(w.host_);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0, own_ = 0;
  std::atomic<bool> acquired_{false};
  bool host_ = true;  // main thread
  bool answers_ = true;
  std::mutex mutex_;
  std::vector<std::string> items_;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    main_call([&] { app.use_tray_bus(bus_.address()); });
    client_ = connect_to(bus_.address());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    h.reset();
    app.manage(nullptr);
    main_call([&] { app.use_tray_bus({}); });
    if (client_) g_object_unref(client_);
    (void)app.show("main");
  }

  bool icon_visible() {
    return main_call([&] {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      return static_cast<bool>(gtk_status_icon_get_visible(app.status_icon("main")));
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }

  // A property of the item `service`, read as a host reads it; null when the call failed.
  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        client_, service.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string string_property(const std::string& service, const char* name) {
    GVariant* v = property(service, name);
    if (!v) return "<no answer>";
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : g_variant_print(v, TRUE);
    g_variant_unref(v);
    return out;
  }
  std::string tooltip_title(const std::string& service) {
    GVariant* v = property(service, "ToolTip");
    if (!v) return "<no answer>";
    const char* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  GVariant* call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(client_, service.c_str(), path, interface, method, args,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  // Waits for the watcher's n-th registration and returns the service it was given.
  std::string registered(Watcher& watcher, std::size_t n = 1) {
    if (!eventually([&] { return watcher.items().size() >= n; })) return {};
    return watcher.items()[n - 1];
  }

  Harness& h = Harness::get();
  GtkApp& app = h.app();
  PrivateBus bus_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(Tray, RegistersWithTheWatcherAndShowsTheIconTitleAndTooltip) {
  Watcher watcher(bus_.address());
  const Icon icon = config::window_icon();
  ASSERT_TRUE(shell::build_tray(app, icon));
  std::string service = registered(watcher);
  ASSERT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
  EXPECT_TRUE(eventually([&] { return app.tray_shown("main"); }));
  EXPECT_FALSE(icon_visible()) << "the fallback icon stays away while a watcher has the item";

  EXPECT_EQ(string_property(service, "Id"), "quillory.app");
  EXPECT_EQ(string_property(service, "Title"), "Quillory");
  EXPECT_EQ(string_property(service, "Status"), "Active");
  EXPECT_EQ(string_property(service, "Menu"), kMenuPath);
  EXPECT_EQ(tooltip_title(service), "Quillory");

  // One 32 x 32 pixmap; each pixel A, R, G, B in that byte order.
  GVariant* pixmaps = property(service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, hgt = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &hgt, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(hgt, 32);
  gsize n = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, icon.rgba.size());
  std::size_t opaque_seen = 0;
  for (std::size_t p = 0; p < n / 4; ++p) {
    const std::uint8_t* rgba = &icon.rgba[p * 4];
    const std::uint8_t* argb = &data[p * 4];
    ASSERT_EQ(argb[0], rgba[3]) << "alpha of pixel " << p;
    ASSERT_EQ(argb[1], rgba[0]) << "red of pixel " << p;
    ASSERT_EQ(argb[2], rgba[1]) << "green of pixel " << p;
    ASSERT_EQ(argb[3], rgba[2]) << "blue of pixel " << p;
    if (rgba[3] == 255 && (rgba[0] != rgba[1] || rgba[1] != rgba[2])) ++opaque_seen;
  }
  EXPECT_GT(opaque_seen, 0u) << "the icon has coloured pixels that tell the channels apart";
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

TEST_F(Tray, TooltipFollowsAQueuedJobWithinOneRefresh) {
  Watcher watcher(bus_.address());
  TestServer service;
  service.route("/api/jobs", R"({"jobs":[{"status":"done"},{"status":"queued"}]})",
                "application/json");
  auto state = std::make_shared<shell::AppState>();
  state->service.port.set(service.port());
  app.manage(state);
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(tooltip_title(item), "Quillory");

  std::jthread refresher([&](std::stop_token stop) {
    shell::tray_status_refresher(app, stop, std::chrono::milliseconds(200));
  });
  EXPECT_TRUE(eventually([&] { return tooltip_title(item) == "Quillory · 生成中"; }));
  service.route("/api/jobs", R"({"jobs":[{"status":"done"},{"status":3}]})", "application/json");
  EXPECT_TRUE(eventually([&] { return tooltip_title(item) == "Quillory"; }));
}

TEST_F(Tray, MenuListsTheTwoTrayItemsAndAClickReachesTheMenuHandler) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());

  GVariant* reply = call(item, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(reply, nullptr);
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<std::pair<int, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    items.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "打开工作台");
  EXPECT_EQ(items[1].second, "退出");

  // Choosing an item in the host's menu is the same command as in the fallback menu.
  for (const auto& [id, expected] : {std::pair{0, "tray-open"}, std::pair{1, "tray-quit"}}) {
    h.reset();
    h.on_menu([](const std::string&) {});  // recorded only: "tray-quit" must not end the tests
    GVariant* done = call(item, kMenuPath, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", items[static_cast<std::size_t>(id)].first,
                                        "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
    EXPECT_TRUE(h.wait([&](const Recorded& r) { return !r.menu_ids.empty(); }));
    EXPECT_EQ(h.recorded().menu_ids, std::vector<std::string>{expected});
  }
  // An unknown item is an error for the host, not a command.
  h.reset();
  GVariant* bad = call(item, kMenuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(h.recorded().menu_ids.empty());

  // The fallback draws the same menu: pop it up over `main` and keep a picture of it.
  GtkWidget* menu = main_call([&] { return gtk_widget_get_parent(app.menu_widget("tray-open")); });
  ASSERT_TRUE(menu && GTK_IS_MENU(menu));
  main_call([&] {
    gtk_menu_popup_at_widget(GTK_MENU(menu), GTK_WIDGET(app.gtk_window("main")), GDK_GRAVITY_CENTER,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
  });
  EXPECT_TRUE(eventually([&] { return main_call([&] { return gtk_widget_get_mapped(menu); }); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn, for the picture only
  EXPECT_TRUE(save_screen(artifacts_dir() + "/tray-menu.png"));
  main_call([&] { gtk_menu_popdown(GTK_MENU(menu)); });
}

TEST_F(Tray, ActivateShowsTheHiddenMainWindow) {
  Watcher watcher(bus_.address());
  h.on_tray([&](const TrayClick& click) { shell::on_tray_click(app, click); });
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());
  // Plain, and as hosts on Wayland do it: the activation token first, then Activate.
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "with an activation token" : "without a token");
    ASSERT_TRUE(app.hide("main"));
    ASSERT_FALSE(*app.is_visible("main"));
    if (token) {
      GVariant* taken = call(item, kItemPath, "org.kde.StatusNotifierItem",
                             "ProvideXdgActivationToken", g_variant_new("(s)", "quillory-test-1"));
      ASSERT_NE(taken, nullptr) << "the token was refused";
      g_variant_unref(taken);
    }
    GVariant* done = call(item, kItemPath, "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 10, 10));
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
    EXPECT_TRUE(eventually([&] { return *app.is_visible("main"); }));
    auto clicks = h.recorded().tray_clicks;
    ASSERT_FALSE(clicks.empty());
    EXPECT_EQ(clicks.back().button, MouseButton::left);
  }
}

TEST_F(Tray, WithoutAWatcherTheStatusIconStandsInUntilOneAppearsAndAfterItGoes) {
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  EXPECT_TRUE(icon_visible());
  EXPECT_FALSE(app.tray_shown("main")) << "no watcher and no system tray on this display";
  {
    Watcher watcher(bus_.address());
    ASSERT_FALSE(registered(watcher).empty());
    EXPECT_TRUE(eventually([&] { return app.tray_shown("main") && !icon_visible(); }));
  }
  EXPECT_TRUE(eventually([&] { return !app.tray_shown("main") && icon_visible(); }));
}

// A watcher with no host draws nothing, and one that cannot say whether a host is there is not
// taken at its word: the item counts as shown only once a host arrives, the fallback icon
// stands in until then.
class TrayWithoutAKnownHost : public Tray, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayWithoutAKnownHost, LeavesTheStatusIconUntilAHostArrives) {
  Watcher watcher(bus_.address(), /*host=*/false, /*answers=*/GetParam());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  ASSERT_FALSE(registered(watcher).empty());
  EXPECT_TRUE(eventually([&] { return icon_visible(); }));
  EXPECT_FALSE(app.tray_shown("main"));
  watcher.host_arrives();
  EXPECT_TRUE(eventually([&] { return app.tray_shown("main") && !icon_visible(); }));
}

INSTANTIATE_TEST_SUITE_P(Watchers, TrayWithoutAKnownHost, ::testing::Bool(), [](const auto& test) {
  return test.param ? std::string("SaysThereIsNone") : std::string("CannotSay");
});

// GNOME Shell's extension names an item it drops by its service, or by the connection's unique
// name and the object path; either way the item is not shown any more and registers again.
TEST_F(Tray, AnItemTheWatcherDropsRegistersAgain) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  const std::string service = registered(watcher);
  ASSERT_FALSE(service.empty());
  ASSERT_TRUE(eventually([&] { return app.tray_shown("main"); }));
  GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", service.c_str()));
  ASSERT_NE(owner, nullptr);
  const char* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  const std::string by_connection = std::string(unique) + "@" + kItemPath;
  g_variant_unref(owner);

  // Another item's going changes nothing: a call after the signal finds the tray still shown.
  watcher.drop("org.kde.StatusNotifierItem-1-1");
  EXPECT_EQ(string_property(service, "Status"), "Active");
  EXPECT_TRUE(app.tray_shown("main"));

  std::size_t registrations = 1;
  for (const std::string& id : {service, by_connection}) {
    SCOPED_TRACE(id);
    watcher.drop(id);
    EXPECT_TRUE(eventually([&] { return !app.tray_shown("main"); }));
    EXPECT_EQ(registered(watcher, ++registrations), service);
    EXPECT_TRUE(eventually([&] { return app.tray_shown("main"); }));
  }
}

TEST_F(Tray, RegistersAgainWhenTheWatcherRestarts) {
  std::string first;
  {
    Watcher watcher(bus_.address());
    ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
    first = registered(watcher);
    ASSERT_FALSE(first.empty());
  }
  ASSERT_TRUE(eventually([&] { return !app.tray_shown("main"); }));
  Watcher restarted(bus_.address());
  EXPECT_EQ(registered(restarted), first);
  EXPECT_TRUE(eventually([&] { return app.tray_shown("main"); }));
  ASSERT_TRUE(app.set_tray_tooltip("main", "Quillory · 生成中"));
  EXPECT_EQ(tooltip_title(first), "Quillory · 生成中");
}

// A host that asks the item for its menu (swaybar's right click) gets it at the point it named,
// though the call brings no input event with it.
TEST_F(Tray, ContextMenuFromTheHostPopsTheMenuWhereItAsked) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());
  GtkWidget* menu = main_call([&] { return gtk_widget_get_parent(app.menu_widget("tray-open")); });
  ASSERT_TRUE(menu && GTK_IS_MENU(menu));
  ASSERT_FALSE(main_call([&] { return static_cast<bool>(gtk_widget_get_mapped(menu)); }));

  GVariant* done = call(item, kItemPath, "org.kde.StatusNotifierItem", "ContextMenu",
                        g_variant_new("(ii)", 140, 90));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_TRUE(eventually([&] { return main_call([&] { return gtk_widget_get_mapped(menu); }); }));
  auto origin = main_call([&] {
    int x = -1, y = -1;
    if (GdkWindow* w = gtk_widget_get_window(gtk_widget_get_toplevel(menu)))
      gdk_window_get_origin(w, &x, &y);
    return std::pair{x, y};
  });
  // The menu's corner sits at the point (GTK may nudge it by the theme's shadow margin).
  EXPECT_NEAR(origin.first, 140, 12);
  EXPECT_NEAR(origin.second, 90, 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn, for the picture only
  EXPECT_TRUE(save_screen(artifacts_dir() + "/tray-context-menu.png"));

  // Asked again while it is open, it moves to the new point rather than stacking a second one.
  done = call(item, kItemPath, "org.kde.StatusNotifierItem", "ContextMenu",
              g_variant_new("(ii)", 300, 200));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_TRUE(eventually([&] {
    return main_call([&] {
      int x = -1, y = -1;
      GdkWindow* w = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
      if (!w || !gtk_widget_get_mapped(menu)) return false;
      gdk_window_get_origin(w, &x, &y);
      return std::abs(x - 300) <= 12 && std::abs(y - 200) <= 12;
    });
  }));
  main_call([&] { gtk_menu_popdown(GTK_MENU(menu)); });
}

// Every property a host reads at once (GetAll right after registering) carries the type the
// interface declares; a value of another type makes some hosts drop the item.
TEST_F(Tray, GetAllAnswersEveryPropertyWithItsDeclaredType) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());
  GVariant* reply = g_dbus_connection_call_sync(
      client_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  GVariant* all = g_variant_get_child_value(reply, 0);
  const std::vector<std::pair<const char*, const char*>> declared = {
      {"Category", "s"},
      {"Id", "s"},
      {"Title", "s"},
      {"Status", "s"},
      {"WindowId", "i"},
      {"IconThemePath", "s"},
      {"IconName", "s"},
      {"IconPixmap", "a(iiay)"},
      {"OverlayIconName", "s"},
      {"OverlayIconPixmap", "a(iiay)"},
      {"AttentionIconName", "s"},
      {"AttentionIconPixmap", "a(iiay)"},
      {"AttentionMovieName", "s"},
      {"ToolTip", "(sa(iiay)ss)"},
      {"ItemIsMenu", "b"},
      {"Menu", "o"},
  };
  EXPECT_EQ(g_variant_n_children(all), declared.size());
  for (const auto& [name, type] : declared) {
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    ASSERT_NE(value, nullptr) << name << " is missing";
    EXPECT_STREQ(g_variant_get_type_string(value), type) << name;
    g_variant_unref(value);
  }
  g_variant_unref(all);
  g_variant_unref(reply);
}

// Hosts reread the tooltip only when told: a change is announced with the NewToolTip signal, and
// an unchanged text is not.
TEST_F(Tray, ATooltipChangeIsAnnouncedWithNewToolTip) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  std::string item = registered(watcher);
  ASSERT_FALSE(item.empty());
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> signals;
  } seen;
  auto on_signal = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GVariant*, gpointer data) {
    auto& s = *static_cast<Seen*>(data);
    std::lock_guard lock(s.mutex);
    s.signals.emplace_back(name);
  };
  guint sub = main_call([&] {
    return g_dbus_connection_signal_subscribe(client_, item.c_str(), "org.kde.StatusNotifierItem",
                                              nullptr, kItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_signal, &seen, nullptr);
  });
  auto count = [&] {
    std::lock_guard lock(seen.mutex);
    return std::count(seen.signals.begin(), seen.signals.end(), "NewToolTip");
  };
  // A round trip through the bus: once it returns, the subscription is in place at the daemon.
  GVariant* ping = call(item, kItemPath, "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (ping) g_variant_unref(ping);

  ASSERT_TRUE(app.set_tray_tooltip("main", "Quillory · 生成中"));
  EXPECT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(tooltip_title(item), "Quillory · 生成中");
  ASSERT_TRUE(app.set_tray_tooltip("main", "Quillory · 生成中"));
  ASSERT_TRUE(app.set_tray_tooltip("main", "Quillory"));
  EXPECT_TRUE(eventually([&] { return count() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 2) << "the unchanged text was announced too";
  main_call([&] { g_dbus_connection_signal_unsubscribe(client_, sub); });
}

// A panel that quits while `main` is hidden must not leave the app out of reach.
TEST_F(Tray, WhenTheLastHostGoesAwayAHiddenMainComesBack) {
  auto core = shell::make_handlers(shell::ShellServices{});
  h.on_run_event([&](const RunEvent& e) { core.run_event(app, e); });
  {
    Watcher watcher(bus_.address());
    ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
    ASSERT_TRUE(eventually([&] { return app.tray_shown("main"); }));
    ASSERT_TRUE(app.hide("main"));
  }
  EXPECT_TRUE(eventually([&] { return *app.is_visible("main"); }));
  auto events = h.recorded().run_events;
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const RunEvent& e) { return e.kind == RunEventKind::tray_gone; }),
            1);
}

// With a tray on screen, closing `main` hides it; the tray brings it back.
TEST_F(Tray, ClosingMainWithATrayShownHidesIt) {
  Watcher watcher(bus_.address());
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  ASSERT_TRUE(eventually([&] { return app.tray_shown("main"); }));
  ASSERT_TRUE(app.show("main"));
  shell::close_main(app);
  EXPECT_FALSE(*app.is_visible("main"));
  shell::show_main(app);
  EXPECT_TRUE(*app.is_visible("main"));
}

}  // namespace
}  // namespace quillory::platform::gtk::testing
