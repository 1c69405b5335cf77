// What the menu bar and the tray menu's items do.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace quillory::shell {

inline constexpr std::string_view kNoLanAddress = "还没有局域网地址。请先打开「允许局域网访问」。";
inline constexpr std::string_view kUpdateHookScript =
    "if (typeof window.__qlyCheckForUpdates === 'function') { "
    "window.__qlyCheckForUpdates({ manual: true }); } else { "
    "window.__qlyPendingManualUpdateCheck = true; }";

void on_menu_command(platform::App& app, std::string_view id);

}  // namespace quillory::shell
