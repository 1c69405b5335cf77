// The shell's one shared state, created at start-up and reached through the app handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "lib/common/guarded.h"
#include "lib/service/child_process.h"
#include "lib/updates/pending_update.h"
#include "platform/app.h"

namespace quillory {

struct AppState {
  // Fixed at start-up; no lock needed.
  std::filesystem::path workbench_dir;
  std::filesystem::path jobs_dir;
  std::filesystem::path config_path;

  // Each slot has its own lock; never hold two at once.
  Guarded<std::optional<service::ChildProcess>> child;
  Guarded<std::uint16_t> port{0};  // 0 until the first start, never reset
  Guarded<platform::MenuItemHandle> lan_item;
  Guarded<platform::MenuItemHandle> copy_lan_item;
  Guarded<std::optional<updates::PendingUpdate>> pending_update;

  std::atomic<bool> update_installing{false};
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
  return state ? state->port.get() : 0;
}

}  // namespace quillory
