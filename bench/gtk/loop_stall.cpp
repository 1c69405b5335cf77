// Main-loop stalls of the real app while its service starts and restarts: a 10 ms timer on the
// loop notes the longest gap between two of its ticks. Runs the app as the executable does
// (real services), then restarts the service RESTARTS times as the LAN menu item does (the LAN
// flag unchanged) and quits.
//   bench_loop_stall [restarts]   (from the build folder, beside resources/workbench; inside
//                                   scripts/with-session for the display and the keyring)
// Prints one line per phase: "<phase> <ms from its beginning to the workbench page loaded>
// <longest gap between ticks, ms>".
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/config/app_config.h"
#include "lib/shell/app_state.h"
#include "lib/shell/lifecycle.h"
#include "lib/shell/menu_commands.h"
#include "platform/gtk/gtk_app.h"

using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

struct Watch {
  Clock::time_point last_tick = Clock::now();
  Clock::duration longest{};
  Clock::time_point phase_start = Clock::now();
  std::string phase = "start";
  int restarts_left = 0;
  bool reported = false;

  void tick() {
    const auto now = Clock::now();
    if (std::getenv("LOOP_STALL_VERBOSE") && now - last_tick > std::chrono::milliseconds(40))
      std::fprintf(stderr, "gap %.1f ms at %.1f ms of %s\n",
                   std::chrono::duration<double, std::milli>(now - last_tick).count(),
                   std::chrono::duration<double, std::milli>(now - phase_start).count(),
                   phase.c_str());
    longest = std::max(longest, now - last_tick);
    last_tick = now;
  }
  void begin(std::string name) {
    phase = std::move(name);
    phase_start = last_tick = Clock::now();
    longest = {};
    reported = false;
  }
  void report() const {
    auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf("%s %.1f %.1f\n", phase.c_str(), ms(Clock::now() - phase_start), ms(longest));
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Watch watch;  // the start phase begins at process entry
  watch.restarts_left = argc > 1 ? std::atoi(argv[1]) : 5;
  platform::gtk::GtkAppOptions options;
  options.identity = config::app_identity();
  platform::gtk::GtkApp app(options);
  platform::Handlers h = shell::make_handlers(shell::default_services());
  auto setup = h.setup;
  h.setup = [setup, &watch](platform::App& a) {
    watch.last_tick = Clock::now();  // the loop runs from here on
    g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
          static_cast<Watch*>(data)->tick();
          return G_SOURCE_CONTINUE;
        },
        &watch);
    const auto before = Clock::now();
    auto status = setup(a);
    if (std::getenv("LOOP_STALL_VERBOSE"))
      std::fprintf(stderr, "setup took %.1f ms\n",
                   std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    return status;
  };
  auto page_load = h.page_load;
  h.page_load = [page_load, &watch](platform::App& a, const platform::PageLoad& load) {
    page_load(a, load);
    if (std::getenv("LOOP_STALL_VERBOSE"))
      std::fprintf(
          stderr, "%.1f ms: %s %s %s\n",
          std::chrono::duration<double, std::milli>(Clock::now() - watch.phase_start).count(),
          load.phase == platform::LoadPhase::finished ? "finished" : "started", load.label.c_str(),
          load.url.c_str());
    // The first workbench load that ends in a phase counts (WebKit may report the end of a load
    // it abandoned with the address of the next one).
    if (load.label != config::kMainLabel || load.phase != platform::LoadPhase::finished ||
        !load.url.starts_with("http://127.0.0.1") || watch.reported)
      return;
    watch.reported = true;
    watch.tick();
    watch.report();
    if (watch.restarts_left-- <= 0) return a.request_exit(0);
    // The next restart once the page has settled.
    (void)a.post([&a, &watch] {
      g_timeout_add_seconds(
          1,
          +[](gpointer data) -> gboolean {
            auto* w = static_cast<std::pair<platform::App*, Watch*>*>(data);
            w->second->begin("restart");
            shell::on_menu_command(*w->first, "toggle-lan");
            delete w;
            return G_SOURCE_REMOVE;
          },
          new std::pair<platform::App*, Watch*>(&a, &watch));
    });
  };
  auto result = app.run(std::move(h));
  return result ? *result : 1;
}
