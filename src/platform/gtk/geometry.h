// Window geometry between GTK's logical pixels and the seam's physical pixels.
#pragma once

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

}  // namespace quillory::platform::gtk
