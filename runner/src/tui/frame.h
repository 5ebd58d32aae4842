// One frame being drawn: the whole terminal area, its cell buffer and the
// cursor position the render function chose (none hides the cursor).
#pragma once

#include <optional>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui {

struct CellPos {
  std::uint16_t x = 0, y = 0;
  bool operator==(const CellPos&) const = default;
};

struct Frame {
  kit::Buffer& buffer;
  kit::Rect area;
  std::optional<CellPos> cursor{};
};

}  // namespace korvel::tui
