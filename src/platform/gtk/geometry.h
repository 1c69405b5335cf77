// Window geometry between GTK's logical pixels and the seam's physical pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/types.h"

namespace quillory::platform::gtk {

inline Position physical_position(int x, int y, int scale) {
  return {static_cast<std::int32_t>(x) * scale, static_cast<std::int32_t>(y) * scale};
}

inline Size physical_size(int width, int height, int scale) {
  auto grow = [scale](int v) {
    return v > 0 ? static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(scale) : 0u;
  };
  return {grow(width), grow(height)};
}

// Logical pixels for gtk_window_move, rounded toward negative infinity so a position left of
// or above the screen origin stays there.
inline std::pair<int, int> logical_position(Position p, int scale) {
  if (scale < 1) scale = 1;
  auto down = [scale](std::int32_t v) {
    std::int32_t q = v / scale;
    return (v % scale != 0 && v < 0) ? q - 1 : q;
  };
  return {down(p.x), down(p.y)};
}

// The inner size a window opens at, in logical pixels: as asked, but no larger than the work
// area leaves once a title bar and side borders are allowed for, and never below the window's
// minimum. A compositor that centres a new window on a smaller screen (KWin on Wayland) would
// otherwise put its title bar above the top of the screen, out of reach. No known work area: as
// asked.
inline std::pair<int, int> opening_size(int width, int height, int min_width, int min_height,
                                        int area_width, int area_height) {
  constexpr int kTitleBarAllowance = 40;
  constexpr int kBorderAllowance = 20;  // both sides (xfwm4 draws 5 px each)
  if (area_width <= 0 || area_height <= 0) return {width, height};
  auto fit = [](int want, int minimum, int room) {
    return std::max(std::min(want, room), minimum);
  };
  return {fit(width, min_width, area_width - kBorderAllowance),
          fit(height, min_height, area_height - kTitleBarAllowance)};
}

}  // namespace quillory::platform::gtk
