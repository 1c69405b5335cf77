/*
 * Runs a GTK application in a mode picked by text and writes what happens to stdout as single
 * lines for another process to read. Two modes use the real application services, one of them with
 * its handlers wrapped by observers; the others share one set of handlers whose setup step
 * branches on the mode. Options must be complete before the GtkApp is built from them, and the
 * handlers are then moved into run, whose result becomes the return value.
 */
#include "child_app.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "lib/config/app_config.h"
#include "lib/shell/lifecycle.h"
#include "platform/gtk/gtk_app.h"

namespace quillory::platform::gtk::testing {
namespace {

// Only its presence is tested. It is set just before the restart is requested, so a process that
// finds it does not ask again.
constexpr const char* kRestartedVariable = "QUILLORY_UI_RESTARTED";

// Text and newline go out in one write, past the stdio buffers, so nothing is left unflushed if
// the process ends abruptly.
void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

const char* run_event_name(RunEventKind kind) {
  switch (kind) {
    case RunEventKind::exit_requested:
      return "exit_requested";
    case RunEventKind::exit:
      return "exit";
    case RunEventKind::reopen:
      return "reopen";
    case RunEventKind::tray_gone:
      return "tray_gone";
  }
  // Reached only by a value without a case above.
  return "?";
}

// Closes its descriptor.
struct UniqueFd {
  // -1 means that nothing is owned.
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The old descriptor moves into o and is closed when o is destroyed, which for a temporary is
  // the end of the statement.
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) close(fd);
  }
  int get() const { return fd; }
};

// Nobody calls accept: the kernel completes connections from the backlog, so a client connects and
// then waits for an answer. The port stays zero in addr, which makes the kernel pick a free one.
// Any failure yields an empty UniqueFd.
UniqueFd silent_listener() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 8) != 0)
    return {};
  return fd;
}

// Returns the port the kernel chose, in host byte order, or 0 if the socket cannot be queried.
int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Pixels of the main window: brand orange, and dark ones (text).
std::pair<long, long> splash_pixels(GtkApp& app) {
  GtkWindow* window = app.gtk_window(config::kMainLabel);
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  // A window that is not realized yet has no GdkWindow and counts as unpainted.
  if (!gdk) return {0, 0};
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
  if (!pixbuf) return {0, 0};
  long orange = 0, dark = 0;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows may be padded, so the row offset uses the stride and not w * channels.
      const guchar* p = pixels + y * stride + x * channels;
      // Within 7 of each channel: red passes from 0xd8 to 0xe6. Such a pixel can never also count
      // as dark, which needs red below 0x70.
      if (std::abs(p[0] - 0xdf) < 8 && std::abs(p[1] - 0x5f) < 8 && std::abs(p[2] - 0x2f) < 8)
        ++orange;
      if (p[0] < 0x70 && p[1] < 0x70 && p[2] < 0x70) ++dark;
    }
  g_object_unref(pixbuf);
  return {orange, dark};
}

// The whole app, watched while its service starts: whether the splash is painted, and whether
// the main loop answers work posted from another thread before main goes to the workbench.
int run_watched_app() {
  GtkAppOptions options;
  options.identity = config::app_identity();
  GtkApp app(options);
  Handlers h = shell::make_handlers(shell::default_services());
  // Shared by the handlers and the worker, so it lives until the last of them is gone; atomic
  // because the worker polls it while page_load sets it.
  auto on_workbench = std::make_shared<std::atomic<bool>>(false);
  auto setup = h.setup;
  h.setup = [setup, on_workbench](App& a) -> Status {
    auto status = setup(a);
    say("setup");
    a.start_task([&a, on_workbench](std::stop_token stop) {
      long asked = 0, answered = 0;
      // The flag is read before the sleep, so one more question may be asked after it is set. A
      // requested stop ends the loop as well.
      while (!*on_workbench && App::sleep_for(stop, std::chrono::milliseconds(50))) {
        ++asked;
        // A call that yields no result raises only asked: 40 rounds with 2 unanswered print "loop
        // answered 38 of 40".
        if (a.on_main([] { return true; })) ++answered;
      }
      say("loop answered " + std::to_string(answered) + " of " + std::to_string(asked));
    });
    return status;
  };
  auto page_load = h.page_load;
  h.page_load = [page_load, on_workbench, &app](App& a, const PageLoad& load) {
    page_load(a, load);
    if (load.label != config::kMainLabel) return;
    if (load.phase == LoadPhase::started && load.url.starts_with("http://127.0.0.1")) {
      *on_workbench = true;
      say("workbench");
    }
    if (load.phase == LoadPhase::finished && load.url.starts_with("quillory://")) {
      // Once the page's frame has reached the screen.
      g_timeout_add(
          300,
          +[](gpointer data) -> gboolean {
            // The callback captures nothing, so that it converts to a plain function pointer, and
            // gets the app through data. Returning G_SOURCE_REMOVE makes it run once.
            auto [orange, dark] = splash_pixels(*static_cast<GtkApp*>(data));
            say("splash painted " + std::to_string(orange) + " " + std::to_string(dark));
            return G_SOURCE_REMOVE;
          },
          &app);
    }
  };
  auto result = app.run(std::move(h));
  return result ? *result : 1;
}

}  // namespace

// An unlisted mode behaves like "basic", since none of the branches below match it. The text must
// not be null.
int run_child(const char* mode_text) {
  const std::string mode = mode_text;
  if (mode == "app") return shell::run();  // the whole app, as the executable runs it
  if (mode == "app-watched") return run_watched_app();
  GtkAppOptions options;
  options.identity = config::app_identity();
  options.single_instance = true;
  // A first page that never finishes: its server takes the connection and never answers.
  UniqueFd silent;
  if (mode == "stalled-page") {
    // The socket is owned outside this block and declared before the app, so it keeps listening
    // until the app has been destroyed.
    silent = silent_listener();
    WindowOptions main = config::main_window_options();
    main.url = "http://127.0.0.1:" + std::to_string(bound_port(silent.get())) + "/";
    options.identity.windows = {main};
  }
  GtkApp app(options);
  std::atomic<long> worker_calls{0};

  Handlers h;
  h.setup = [&](App& a) -> Status {
    say("setup " + std::to_string(getpid()));
    if (mode == "setup-fails") return fail("设置失败");
    MenuItem quit = MenuItem::standard_item(StandardItem::quit, "退出");
    // The fixed id is what "menu-quit" uses to find the widget.
    quit.id = "std-quit";
    if (auto menu = a.set_app_menu({MenuItem::submenu("App", {quit})}); !menu) return menu;
    // A worker that keeps waiting on the main loop: the exit must not hang on it.
    a.start_task([&a, &worker_calls](std::stop_token stop) {
      // The body runs before the first stop check, so a task that starts counts at least one call.
      do {
        (void)a.has_window(config::kMainLabel);
        ++worker_calls;
      } while (App::sleep_for(stop, std::chrono::milliseconds(2)));
    });
    if (mode == "menu-quit")
      a.post([&app] { gtk_menu_item_activate(GTK_MENU_ITEM(app.menu_widget("std-quit"))); });
    if (mode == "restart" && !std::getenv(kRestartedVariable)) {
      setenv(kRestartedVariable, "1", 1);
      a.post([&a] { a.restart(); });
    }
    if (mode == "session-end")
      a.post([&app] {
        // GtkApplication emits this signal when the session manager is about to end the session;
        // here it is raised by hand.
        g_signal_emit_by_name(gtk_window_get_application(app.gtk_window("main")), "query-end");
      });
    if (mode == "scale") {
      // Physical pixels in, physical pixels out; GTK itself works in logical ones.
      (void)a.set_outer_position(config::kMainLabel, {200, 100});
      a.start_task([&a, &app](std::stop_token stop) {
        // The move may take effect later, so the position is polled. A missing position reads as
        // the default one and keeps the loop going.
        while (a.outer_position(config::kMainLabel).value_or(Position{}) != Position{200, 100})
          if (!App::sleep_for(stop, std::chrono::milliseconds(20))) return;
        auto size = a.outer_size(config::kMainLabel).value_or(Size{});
        int x = 0, y = 0;
        // At a scale factor of 2, the physical position 200,100 should read here as 100,50.
        a.on_main([&] { gtk_window_get_position(app.gtk_window("main"), &x, &y); });
        say("geometry " + std::to_string(size.width) + "x" + std::to_string(size.height) +
            " logical " + std::to_string(x) + "," + std::to_string(y));
      });
    }
    if (mode == "dialog") {
      // Printed before the blocking call, because setup goes no further until the dialog is
      // closed.
      say("dialog");
      a.message_dialog("Quillory", "waiting", DialogMode::blocking);
      say("dialog-closed");
    }
    return {};
  };
  h.page_load = [&](App&, const PageLoad& load) {
    say(std::string(load.phase == LoadPhase::started ? "started " : "finished ") + load.label +
        " " + load.url);
  };
  h.run_event = [&](App& a, const RunEvent& event) {
    say(std::string(run_event_name(event.kind)) + " " + std::to_string(event.exit_code));
    if (event.kind != RunEventKind::exit_requested) return;
    // A task the loop will not get to any more: it must be released, not leaked.
    std::shared_ptr<void> guard(nullptr, [](void*) { say("late task released"); });
    // The queued closure holds the last reference once this handler returns. The deleter runs even
    // though the stored pointer is null, so destroying the closure prints the release line whether
    // or not it ran.
    a.post([guard] { say("late task ran"); });
  };

  auto result = app.run(std::move(h));
  if (!result) {
    say("error " + result.error());
    return 1;
  }
  // A normal end reads, for example, "ended 0 worker ran".
  say("ended " + std::to_string(*result) + " worker " + (worker_calls > 0 ? "ran" : "idle"));
  return *result;
}

}  // namespace quillory::platform::gtk::testing
