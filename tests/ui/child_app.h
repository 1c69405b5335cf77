// A small app in a process of its own, reporting the framework's events as lines on stdout.
#pragma once

namespace quillory::platform::gtk::testing {

inline constexpr const char* kChildModeVariable = "QUILLORY_UI_CHILD";
// The longest wait for the first page before the start-up step runs anyway, in ms.
inline constexpr const char* kFirstPageWaitVariable = "QUILLORY_UI_FIRST_PAGE_WAIT_MS";

// Modes: "basic" (a worker keeps asking the main loop while the app runs), "dialog" (the start-up
// step waits in a blocking dialog), "menu-quit" (chooses the quit item after the start-up step),
// "restart" (restarts once after the start-up step), "setup-fails" (the start-up step fails),
// "session-end" (the session ends), "scale" (moves the window and reports its geometry),
// "stalled-page" (the first page's server never answers), "app" (the whole app with its real
// services, as the executable runs it).
int run_child(const char* mode);

}  // namespace quillory::platform::gtk::testing
