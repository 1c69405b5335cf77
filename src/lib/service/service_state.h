// What the service subsystem keeps while the app runs: where the service lives, the child it
// started and the port it answers on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/guarded.h"

namespace quillory::service {

// Handle of a started child process (the workbench service).
struct ChildProcess {
  pid_t pid = 0;
  // The guard that stops the service's group should the app die without stopping it; 0: none.
  pid_t guard = 0;
};

// Lock order, outermost first; a thread holding one takes only locks further down:
//   1. launching (LaunchHold): one launch at a time, held for a whole launch (seconds);
//   2. start_lock: held while a child is started and recorded, and by the quit;
//   3. the settings stores' own writer locks, taken inside a launch: the secret store's
//      (settings::hold_secrets, held while the keyring answers) and desktop.json's
//      (settings::update_desktop_config); never one inside the other;
//   4. the slots (child, port, lan, ready_port): each alone, never two at once. `child` is
//      held while the old service is stopped (up to about 3 s).
// No lock here is held across a request to the main loop, and the loop takes none of them
// but a slot's, briefly.
struct ServiceState {
  // Fixed at start-up; no lock needed.
  std::filesystem::path workbench_dir;
  std::filesystem::path jobs_dir;
  std::filesystem::path config_path;

  // Each slot has its own lock; never hold two at once.
  Guarded<std::optional<ChildProcess>> child;
  Guarded<std::uint16_t> port{0};  // 0 until the first start, never reset
  Guarded<bool> lan{false};        // the LAN flag the running service was started with
  // The port of the service that answered; 0 while none does (before and during a launch).
  Guarded<std::uint16_t> ready_port{0};

  // One launch at a time, on whatever thread asked for it (taken through LaunchHold).
  std::mutex launching;
  // The thread that holds `launching`; a launch on that thread runs inside its hold.
  std::atomic<std::thread::id> launch_holder{};
  // Requested once the app quits: a running launch stops, and no service starts after it.
  std::stop_source ending;
  // Held while a launch starts its child and records it, so the quit sees every child started.
  std::mutex start_lock;
};

}  // namespace quillory::service
