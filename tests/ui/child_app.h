// A small app in a process of its own, reporting the framework's events as lines on stdout.
#pragma once

namespace quillory::platform::gtk::testing {

inline constexpr const char* kChildModeVariable = "QUILLORY_UI_CHILD";

// Modes: "basic" (a worker keeps asking the main loop while the app runs), "dialog" (the start-up
// step waits in a blocking dialog), "menu-quit" (chooses the quit item after the start-up step),
// "restart" (restarts once after the start-up step), "setup-fails" (the start-up step fails),
// "session-end" (the session ends), "scale" (moves the window and reports its geometry),
// "stalled-page" (the first page's server never answers), "app" (the whole app with its real
// services, as the executable runs it), "app-watched" (the same, reporting "splash painted
// <orange pixels> <dark pixels>", "workbench" when main goes there, and "loop answered N of M":
// posted calls answered before that).
int run_child(const char* mode);

}  // namespace quillory::platform::gtk::testing
