#include "child_app.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

constexpr const char* kRestartedVariable = "QUILLORY_UI_RESTARTED";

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
  return "?";
}

// Closes its descriptor.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) close(fd);
  }
  int get() const { return fd; }
};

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

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

int run_child(const char* mode_text) {
  const std::string mode = mode_text;
  if (mode == "app") return shell::run();  // the whole app, as the executable runs it
  GtkAppOptions options;
  options.identity = config::app_identity();
  options.single_instance = true;
  if (const char* wait = std::getenv(kFirstPageWaitVariable))
    options.first_page_wait = std::chrono::milliseconds(std::atol(wait));
  // A first page that never finishes: its server takes the connection and never answers.
  UniqueFd silent;
  if (mode == "stalled-page") {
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
    quit.id = "std-quit";
    if (auto menu = a.set_app_menu({MenuItem::submenu("App", {quit})}); !menu) return menu;
    // A worker that keeps waiting on the main loop: the exit must not hang on it.
    a.start_task([&a, &worker_calls](std::stop_token stop) {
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
        g_signal_emit_by_name(gtk_window_get_application(app.gtk_window("main")), "query-end");
      });
    if (mode == "scale") {
      // Physical pixels in, physical pixels out; GTK itself works in logical ones.
      (void)a.set_outer_position(config::kMainLabel, {200, 100});
      a.start_task([&a, &app](std::stop_token stop) {
        while (a.outer_position(config::kMainLabel).value_or(Position{}) != Position{200, 100})
          if (!App::sleep_for(stop, std::chrono::milliseconds(20))) return;
        auto size = a.outer_size(config::kMainLabel).value_or(Size{});
        int x = 0, y = 0;
        a.on_main([&] { gtk_window_get_position(app.gtk_window("main"), &x, &y); });
        say("geometry " + std::to_string(size.width) + "x" + std::to_string(size.height) +
            " logical " + std::to_string(x) + "," + std::to_string(y));
      });
    }
    if (mode == "dialog") {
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
    a.post([guard] { say("late task ran"); });
  };

  auto result = app.run(std::move(h));
  if (!result) {
    say("error " + result.error());
    return 1;
  }
  say("ended " + std::to_string(*result) + " worker " + (worker_calls > 0 ? "ran" : "idle"));
  return *result;
}

}  // namespace quillory::platform::gtk::testing
