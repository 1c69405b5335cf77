// The shell's one shared state, created at start-up and reached through the app handle. It
// composes each subsystem's own record; only the shell sees them together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "lib/service/service_state.h"
#include "lib/updates/updater_state.h"
#include "platform/app.h"

namespace quillory::shell {

struct AppState {
  service::ServiceState service;
  updates::UpdaterState updater;

  // Each slot has its own lock; never hold two at once.
  Guarded<platform::MenuItemHandle> lan_item;
  Guarded<platform::MenuItemHandle> copy_lan_item;

  // The address `main` was last sent to or started loading: what it shows or is loading.
  Guarded<std::string> main_page;
  // The error last put on the splash, put there again should the splash finish loading later.
  Guarded<std::string> splash_text;

  std::atomic<bool> settings_covering{false};
  // A new settings window waits for its frame before it is centred (X11).
  std::atomic<bool> settings_centring{false};
  // Centred before the window manager's frame was known: centre again when it arrives (X11).
  std::atomic<bool> settings_recentre{false};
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
