// Windows, menus, tray, dialogs and clipboard on the real toolkit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "harness.h"
#include "lib/config/app_config.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/menu.h"

namespace quillory::platform::gtk::testing {
namespace {

// The menu bar at the top of the main window; null when none. Main thread.
GtkWidget* main_menu_bar(GtkApp& app) {
  // The window's only child is taken to be a container with the bar directly inside it; a bar
  // nested deeper would not be found.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(app.gtk_window("main")));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = nullptr;
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_MENU_BAR(c->data)) bar = GTK_WIDGET(c->data);
  // Frees the list alone; the widgets in it still belong to their container.
  g_list_free(children);
  return bar;
}

// Fixture for tests that share one running application through the harness. Test bodies run off
// the main thread, so direct GTK calls go through `main_call`, which hands back the result.
// `TearDown` removes the extra window and shows `main` again, since whatever a test leaves behind
// is what the next one starts with.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    ASSERT_TRUE(h.show_splash());
  }
  void TearDown() override {
    h.reset();
    // Destroying skips the close request, so no handler gets to refuse it.
    if (app.has_window("other"))
      main_call([&] { gtk_widget_destroy(GTK_WIDGET(app.gtk_window("other"))); });
    (void)app.show("main");
  }
  // A failed assertion in here ends only this helper, not the test that called it.
  void open_other(int width = 500, int height = 400) {
    WindowOptions o;
    o.label = "other";
    o.url = "index.html";
    o.width = width;
    o.height = height;
    o.focused = false;
    ASSERT_TRUE(app.create_window(o));
  }
  // An item of the menu bar's submenu `menu` by its label; null when absent.
  GtkWidget* bar_item(int menu, const std::string& label) {
    // `menu` counts from zero along the bar: with the shell's model 1 is 编辑 and 2 is 窗口. The
    // widget returned still belongs to the menu, so callers must not free it.
    return main_call([&]() -> GtkWidget* {
      GtkWidget* bar = main_menu_bar(app);
      if (!bar) return nullptr;
      GList* menus = gtk_container_get_children(GTK_CONTAINER(bar));
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(menus, menu)));
      g_list_free(menus);
      GtkWidget* found = nullptr;
      GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
      // Separators are menu items as well, so they are ruled out before labels are compared.
      for (GList* i = items; i; i = i->next)
        if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data) &&
            label == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)))
          found = GTK_WIDGET(i->data);
      g_list_free(items);
      return found;
    });
  }
  bool has_event(const std::string& label, WindowEventKind kind) {
    for (const auto& e : h.recorded().window_events)
      if (e.label == label && e.kind == kind) return true;
    return false;
  }

  Harness& h = Harness::get();
  GtkApp& app = h.app();
};

// Geometry requests from a worker thread (forwarded to the loop) and on the main thread.
TEST_F(Desktop, MovedWindowsReportThePositionTheyWereMovedTo) {
  open_other();
  // Each target differs from the one before it, also across the two passes (640,480 is followed by
  // 100,120), so a stale position cannot pass for a finished move.
  const Position targets[] = {{100, 120}, {0, 0}, {333, 57}, {640, 480}};
  for (bool on_main : {false, true}) {
    for (const Position& target : targets) {
      SCOPED_TRACE(std::to_string(target.x) + "," + std::to_string(target.y) +
                   (on_main ? " main" : " worker"));
      auto move = [&] { return app.set_outer_position("other", target); };
      ASSERT_TRUE(on_main ? main_call(move) : move());
      // The move may take effect after the request returns, so the position is polled. An empty
      // answer counts as not there yet.
      ASSERT_TRUE(eventually([&] {
        auto read = [&] { return app.outer_position("other"); };
        auto at = on_main ? main_call(read) : read();
        return at && *at == target;
      }));
    }
  }
  auto size = app.outer_size("other");
  ASSERT_TRUE(size);
  // Lower bounds only, as the outer size may include decorations around the 500 x 400 asked for.
  EXPECT_GE(size->width, 500u);
  EXPECT_GE(size->height, 400u);
  EXPECT_TRUE(eventually([&] { return has_event("other", WindowEventKind::moved); }));
}

TEST_F(Desktop, RequestsForAMissingWindowFail) {
  const std::string label = "nope";
  EXPECT_FALSE(app.has_window(label));
  EXPECT_FALSE(app.show(label));
  EXPECT_FALSE(app.hide(label));
  EXPECT_FALSE(app.focus(label));
  EXPECT_FALSE(app.unminimize(label));
  EXPECT_FALSE(app.eval(label, "1"));
  // The queries return a value that may be absent. What is checked here and below is that there is
  // none, which differs from a present "not visible".
  EXPECT_FALSE(app.is_visible(label));
  EXPECT_FALSE(app.is_minimized(label));
  EXPECT_FALSE(app.outer_position(label));
  EXPECT_FALSE(app.outer_size(label));
  EXPECT_FALSE(app.set_outer_position(label, {1, 1}));
  // The opposite case: the label is already taken, so creating a second `main` must be refused.
  WindowOptions duplicate;
  duplicate.label = "main";
  EXPECT_FALSE(app.create_window(duplicate));
}

// The shell's own window handler: with no tray host on this display, closing `main` must not
// hide it (nothing could bring it back); other windows go away.
TEST_F(Desktop, ClosingMainWithoutATrayKeepsItReachableWhileOtherWindowsCloseForGood) {
  auto core = shell::make_handlers(shell::ShellServices{});
  h.on_window_event([&](const WindowEvent& e) { return core.window_event(app, e); });
  // The two ways a user can close the window; both must end in the same close request and the same
  // outcome.
  enum class Via { title_bar, menu_item };
  ASSERT_TRUE(app.set_app_menu(shell::app_menu_model(false)));
  GtkWidget* close_item = bar_item(2, "关闭窗口");
  ASSERT_NE(close_item, nullptr);
  // A precondition: with a tray shown, closing `main` would be a different case.
  ASSERT_FALSE(app.tray_shown("main"));
  for (Via via : {Via::title_bar, Via::menu_item}) {
    SCOPED_TRACE(via == Via::title_bar ? "title bar" : "menu item");
    // Clears the events of the previous pass, or the title bar's close request would satisfy the
    // wait meant for the menu item. The handler is then installed again for this pass.
    h.reset();
    h.on_window_event([&](const WindowEvent& e) { return core.window_event(app, e); });
    ASSERT_TRUE(app.show("main"));
    ASSERT_TRUE(*app.is_visible("main"));
    main_call([&] {
      if (via == Via::title_bar)
        gtk_window_close(app.gtk_window("main"));
      else
        gtk_menu_item_activate(GTK_MENU_ITEM(close_item));
    });
    // `gtk_window_close` only queues the close on the main loop, so the request may arrive after
    // `main_call` has returned.
    ASSERT_TRUE(eventually([&] { return has_event("main", WindowEventKind::close_requested); }));
    // No window manager here keeps minimised windows (no _NET_WM_STATE_HIDDEN): a minimised
    // `main` would be out of reach, so it is hidden and a second launch brings it back.
    ASSERT_FALSE(app.minimize_honoured());
    EXPECT_FALSE(*app.is_visible("main")) << "hidden, since minimising is not honoured";
    EXPECT_TRUE(app.has_window("main"));
    EXPECT_FALSE(has_event("main", WindowEventKind::destroyed));
    // Handed straight to the shell's handler in place of starting a second process.
    core.run_event(app, {RunEventKind::reopen, 0});
    EXPECT_TRUE(*app.is_visible("main")) << "a second launch shows it again";
  }
  ASSERT_TRUE(app.show("main"));
  EXPECT_TRUE(*app.is_visible("main"));

  // The same handler must let any other window go: the close request is followed by real
  // destruction.
  open_other();
  main_call([&] { gtk_window_close(app.gtk_window("other")); });
  ASSERT_TRUE(eventually([&] { return !app.has_window("other"); }));
  EXPECT_TRUE(has_event("other", WindowEventKind::close_requested));
  EXPECT_TRUE(has_event("other", WindowEventKind::destroyed));
}

TEST_F(Desktop, TheAppMenuIsAMenuBarInTheMainWindowDrawnFromTheModel) {
  ASSERT_TRUE(app.set_app_menu(shell::app_menu_model(false)));
  using Labels = std::vector<std::string>;
  // Turns the bar into plain strings in one trip to the main thread: a row for each menu, its
  // title first, then its items, with "-" for a separator. Comparing whole rows catches a missing,
  // extra or misplaced item. Without a bar the result is empty, which fails the comparison rather
  // than crashing.
  auto labels = main_call([&] {
    std::vector<Labels> out;
    GtkWidget* bar = main_menu_bar(app);
    if (!bar) return out;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = tops; t; t = t->next) {
      Labels menu{gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))};
      GList* items = gtk_container_get_children(
          GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
      for (GList* i = items; i; i = i->next)
        menu.push_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data)
                           ? "-"
                           : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
      g_list_free(items);
      out.push_back(menu);
    }
    g_list_free(tops);
    return out;
  });
  std::vector<Labels> expected = {
      {"Quillory", "设置…", "检查更新…", "允许局域网访问", "复制局域网地址", "更换局域网访问码",
       "-", "打开数据文件夹", "-", "隐藏Quillory", "退出Quillory"},
      {"编辑", "撤销", "重做", "-", "剪切", "复制", "粘贴", "全选"},
      {"窗口", "最小化", "-", "关闭窗口"},
  };
  EXPECT_EQ(labels, expected);
  // Comparing with `false` demands an answer that is present and false; an unknown id gives no
  // answer and would fail here. The last check, for "missing", is about that absent answer.
  EXPECT_EQ(app.menu_item_checked("toggle-lan"), false);
  EXPECT_EQ(app.menu_item_enabled("copy-lan"), false);
  EXPECT_EQ(app.menu_item_enabled("settings"), true);
  EXPECT_FALSE(app.menu_item_checked("missing"));
}

TEST_F(Desktop, ChosenItemsReachTheHandlerWithTheCheckMarkAlreadyFlipped) {
  ASSERT_TRUE(app.set_app_menu(shell::app_menu_model(false)));
  std::vector<std::pair<std::string, bool>> seen;
  // The mark is read inside the handler, because the order is the point: it must have flipped
  // before the handler runs.
  h.on_menu(
      [&](const std::string& id) { seen.emplace_back(id, *app.menu_item_checked("toggle-lan")); });
  // Activation runs the handler before `main_call` returns, so `seen` can be read afterwards
  // without waiting.
  auto choose = [&](const char* id) {
    main_call([&] { gtk_menu_item_activate(GTK_MENU_ITEM(app.menu_widget(id))); });
  };
  choose("toggle-lan");
  choose("settings");
  choose("toggle-lan");
  // The first choice turns the mark on, "settings" leaves it on, and the third turns it off.
  std::vector<std::pair<std::string, bool>> expected = {
      {"toggle-lan", true}, {"settings", true}, {"toggle-lan", false}};
  EXPECT_EQ(seen, expected);

  // Code setting the state is not the user choosing the item.
  ASSERT_TRUE(app.set_menu_item_checked("toggle-lan", true));
  ASSERT_TRUE(app.set_menu_item_enabled("copy-lan", true));
  EXPECT_EQ(app.menu_item_checked("toggle-lan"), true);
  EXPECT_EQ(app.menu_item_enabled("copy-lan"), true);
  EXPECT_EQ(seen.size(), 3u);
  // The handle acts on the same item as the calls by id, and here undoes the enabling above.
  auto handle = app.menu_item("copy-lan");
  ASSERT_TRUE(handle.set_enabled(false));
  EXPECT_EQ(handle.is_enabled(), false);
  EXPECT_FALSE(app.set_menu_item_checked("missing", true));
}

TEST_F(Desktop, EditingItemsActOnTheFocusedPage) {
  ASSERT_TRUE(app.set_app_menu(shell::app_menu_model(false)));
  // A known starting text, so that the wait below can tell when the page's copy has replaced it.
  ASSERT_TRUE(app.write_clipboard("before"));
  // The order matters: copying needs the selection that 全选 makes.
  for (const char* label : {"全选", "复制"}) {
    GtkWidget* item = bar_item(1, label);
    ASSERT_NE(item, nullptr) << label;
    main_call([&] { gtk_menu_item_activate(GTK_MENU_ITEM(item)); });
  }
  std::string copied;
  // The page handles the command in its own time, so the clipboard is polled until the text
  // changes.
  ASSERT_TRUE(eventually([&] {
    copied = main_call([] {
      char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = text ? text : "";
      g_free(text);
      return out;
    });
    return copied != "before";
  }));
  // Selecting all copies the whole page, so one known phrase is looked for rather than an exact
  // match.
  EXPECT_NE(copied.find("正在启动本机服务…"), std::string::npos) << copied;
}

TEST_F(Desktop, BlockingDialogsHoldTheCallerUntilAnsweredOthersDoNot) {
  // Finds a visible message dialog by its title, or gives null. Skipping hidden ones lets the same
  // lookup confirm later that a dialog has gone.
  auto find_dialog = [&](const std::string& title) {
    return main_call([&]() -> GtkWidget* {
      GList* all = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = all; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
            title == gtk_window_get_title(GTK_WINDOW(w->data)))
          found = GTK_WIDGET(w->data);
      g_list_free(all);
      return found;
    });
  };
  struct Seen {
    std::string text;
    std::vector<std::string> buttons;
    bool modal = false;
  };
  // Reads all that the test checks in one call on the main thread, into a copy that stays valid
  // after the dialog is closed.
  auto inspect = [&](GtkWidget* dialog) {
    return main_call([&] {
      Seen s;
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      s.text = text ? text : "";
      g_free(text);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the one way to list every button
          GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
      G_GNUC_END_IGNORE_DEPRECATIONS
      GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
      for (GList* b = buttons; b; b = b->next)
        s.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b->data)));
      g_list_free(buttons);
      s.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
      return s;
    });
  };

  // The future allows a wait with a time limit; joining the thread could not show that the call is
  // still blocked.
  std::promise<void> returned;
  auto done = returned.get_future();
  // The blocking call needs a thread of its own, since this one has to find the dialog and answer
  // it.
  std::thread caller([&] {
    app.message_dialog("检查更新", "本机工作台尚未连接，请稍后再检查更新。", DialogMode::blocking);
    returned.set_value();
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(eventually([&] { return (dialog = find_dialog("检查更新")) != nullptr; }));
  Seen seen = inspect(dialog);
  EXPECT_EQ(seen.text, "本机工作台尚未连接，请稍后再检查更新。");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"确定"});
  EXPECT_TRUE(seen.modal);
  // A timeout is the wanted result: 200 ms after the dialog was found, the caller is still held.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "returned before the answer";
  // Answering must come before the join, or both threads would wait for ever.
  main_call([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); });
  caller.join();

  // Called from the test's own thread: if it blocked, nobody would be left to answer it.
  app.message_dialog("Quillory", "稍后", DialogMode::nonblocking);  // returns at once
  GtkWidget* info = nullptr;
  ASSERT_TRUE(eventually([&] { return (info = find_dialog("Quillory")) != nullptr; }));
  EXPECT_FALSE(inspect(info).modal);
  main_call([&] { gtk_dialog_response(GTK_DIALOG(info), GTK_RESPONSE_OK); });
  EXPECT_TRUE(eventually([&] { return find_dialog("Quillory") == nullptr; }));
}

TEST_F(Desktop, TheClipboardHoldsExactlyTheTextWritten) {
  // An address, text beyond ASCII, and the empty string.
  for (const char* text : {"http://192.168.1.20:43817", "局域网 address", ""}) {
    ASSERT_TRUE(app.write_clipboard(text));
    std::string read = main_call([] {
      char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = t ? t : "<none>";
      g_free(t);
      return out;
    });
    EXPECT_EQ(read, text);
  }
}

// `GtkStatusIcon` is deprecated in GTK 3, and the test uses it throughout, so the warnings are off
// for all of it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
TEST_F(Desktop, TheTrayShowsTheIconAndReportsClicksEvenWithoutASystemTray) {
  ASSERT_TRUE(shell::build_tray(app, config::window_icon()));
  EXPECT_TRUE(app.has_tray("main"));
  auto tooltip = [&] {
    return main_call([&] {
      gchar* t = gtk_status_icon_get_tooltip_text(app.status_icon("main"));
      std::string out = t ? t : "";
      g_free(t);
      return out;
    });
  };
  EXPECT_EQ(tooltip(), "Quillory");
  ASSERT_TRUE(app.set_tray_tooltip("main", "Quillory · 生成中"));
  EXPECT_EQ(tooltip(), "Quillory · 生成中");
  EXPECT_FALSE(app.set_tray_tooltip("nope", "x"));
  EXPECT_TRUE(main_call([&] {
    GdkPixbuf* icon = gtk_status_icon_get_pixbuf(app.status_icon("main"));
    return icon && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_has_alpha(icon);
  }));

  // Each row pairs a raw GTK event with the click the app should report for it.
  struct Press {
    GdkEventType type;
    guint button;
    TrayClick expected;
  } presses[] = {
      {GDK_BUTTON_PRESS, 1, {"main", MouseButton::left, ButtonState::down}},
      {GDK_BUTTON_RELEASE, 1, {"main", MouseButton::left, ButtonState::up}},
      {GDK_BUTTON_PRESS, 2, {"main", MouseButton::middle, ButtonState::down}},
  };
  for (const auto& p : presses) {
    main_call([&] {
      // With no tray to click on, the events are made by hand and emitted on the icon directly.
      // Only the type and the button are filled in.
      GdkEvent* event = gdk_event_new(p.type);
      event->button.button = p.button;
      gboolean handled = FALSE;
      // These signals return a boolean, so the emission needs a place to store it, though the
      // value is not checked.
      g_signal_emit_by_name(
          app.status_icon("main"),
          p.type == GDK_BUTTON_PRESS ? "button-press-event" : "button-release-event", event,
          &handled);
      gdk_event_free(event);
    });
  }
  auto clicks = h.recorded().tray_clicks;
  // Exactly one click for each event, in the order emitted; the loop below relies on the equal
  // lengths to compare by index.
  ASSERT_EQ(clicks.size(), 3u);
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    EXPECT_EQ(clicks[i].id, presses[i].expected.id);
    EXPECT_EQ(clicks[i].button, presses[i].expected.button);
    EXPECT_EQ(clicks[i].state, presses[i].expected.state);
  }
  // The tray menu's items reach the menu handler.
  main_call([&] { gtk_menu_item_activate(GTK_MENU_ITEM(app.menu_widget("tray-open"))); });
  // An exact match on the whole list also shows that the three button events above chose no menu
  // item.
  EXPECT_EQ(h.recorded().menu_ids, std::vector<std::string>{"tray-open"});
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace quillory::platform::gtk::testing
