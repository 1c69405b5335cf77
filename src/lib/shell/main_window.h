// The main window's three operations: go to the workbench, report an error, come back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace quillory::shell {

inline constexpr std::string_view kNoMainWindow = "找不到主窗口。";

// "http://127.0.0.1:<port>/?desktop=1"
std::string workbench_address(std::uint16_t port);
// The script that puts `text` into the splash page's status line. Line breaks show as spaces;
// the text is embedded as a JSON string, so nothing in it can end the literal or the script.
std::string splash_status_script(std::string_view text);

Status navigate_main(platform::App& app, std::uint16_t port);
// Whether `main` shows or is loading the workbench page of `port` (as far as its navigations
// and page starts tell).
bool main_on_workbench(platform::App& app, std::uint16_t port);
// Puts the error on the splash's status line and shows it in a blocking dialog.
void fail_splash(platform::App& app, std::string_view text);
// After a service start: `main` goes to the workbench, or the error goes to the splash.
void show_service(platform::App& app, const Result<std::uint16_t>& port);
// Shows, restores and focuses `main`, and the settings window if it was hidden with it.
void show_main(platform::App& app);
// Closing `main` hides it while a tray can bring it back, else minimises it.
void close_main(platform::App& app);

}  // namespace quillory::shell
