// The shell's one shared state, created at start-up and reached through the app handle. It
// composes each subsystem's own record; only the shell sees them together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/service/service_state.h"
#include "lib/updates/updater_state.h"
#include "platform/app.h"

namespace quillory::shell {

// Who may touch what (see the thread map in platform/app.h):
//   shared     reached from any thread, each through its own lock or atomic;
//   loop-only  read and written on the main loop alone (start-up, handlers, and the outcomes
//              tasks hand back there); a task that needs one asks the loop (App::on_main).
struct AppState {
  // Shared: the service's record (its locks and their order in service_state.h).
  service::ServiceState service;
  // Shared: the updater's record (its own locks).
  updates::UpdaterState updater;

  // Loop-only: the LAN menu items, set at start-up; their marks change only on the loop.
  platform::MenuItemHandle lan_item;
  platform::MenuItemHandle copy_lan_item;

  // Loop-only: the address `main` was last sent to or started loading: what it shows or is
  // loading.
  std::string main_page;
  // Loop-only: the error last put on the splash, put there again should the splash finish
  // loading later.
  std::string splash_text;

  // Loop-only: whether the settings-covered mark was last set on the main page.
  bool settings_covering = false;
  // Loop-only: a new settings window waits for its frame before it is centred (X11).
  bool settings_centring = false;
  // Loop-only: centred before the window manager's frame was known: centre again when it
  // arrives (X11).
  bool settings_recentre = false;
};

// The managed AppState, or null before start-up created it.
inline std::shared_ptr<AppState> app_state(platform::App& app) {
  return app.state<AppState>();
}

// The port slot's value; 0 without AppState.
inline std::uint16_t current_port(platform::App& app) {
  auto state = app_state(app);
  return state ? state->service.port.get() : 0;
}

}  // namespace quillory::shell
