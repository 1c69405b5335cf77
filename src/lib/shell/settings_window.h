// The settings window: placement over the main window, keeping it in front, and the
// `settings-covered` mark on the workbench page while the two overlap.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "platform/app.h"

namespace quillory::shell {

struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

platform::WindowOptions settings_window_options();

std::optional<WindowRect> window_rect(platform::App& app, std::string_view label);
// Pure overlap rule: touching edges do not overlap; right/bottom edges saturate.
bool rects_overlap(const WindowRect& a, const WindowRect& b);
// Where a new settings window of outer size `settings` goes, centred over `main`.
platform::Position centred_over(platform::Position main_pos, platform::Size main_size,
                                platform::Size settings);

bool settings_covers_main(platform::App& app);
void apply_settings_cover(platform::App& app, bool covered);
void forced_cover_refresh(platform::App& app);
// The same for a page that just finished loading (and so has no mark yet).
void new_page_cover_refresh(platform::App& app);
void cover_refresh_on_change(platform::App& app);
void cover_reset(platform::App& app);
void settings_keep_in_front(platform::App& app);

// The settings window was mapped: centre it if it waited for its frame, then refresh the mark.
void settings_window_shown(platform::App& app);
// The window manager changed the settings window's frame: centre again if it was centred before
// the frame was known.
void settings_frame_changed(platform::App& app);

void focus_settings_window(platform::App& app);
void schedule_settings_focus(platform::App& app);
Status open_settings_window(platform::App& app);

}  // namespace quillory::shell
