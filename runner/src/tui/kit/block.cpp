/*
 * Draws a bordered box into a cell buffer and works out the area left inside it; later writes
 * replace earlier ones, so the order of drawing matters.
 */
#include "tui/kit/block.h"

namespace korvel::tui::kit {

Rect Block::inner(const Rect& area) {
  // Too small for an inside: a 1x5 area at (3, 3) gives an empty one at (4, 4), and the
  // subtractions below cannot wrap.
  if (area.width < 2 || area.height < 2) {
    return Rect{static_cast<std::uint16_t>(area.x + (area.width > 0)),
                static_cast<std::uint16_t>(area.y + (area.height > 0)), 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
              static_cast<std::uint16_t>(area.width - 2),
              static_cast<std::uint16_t>(area.height - 2)};
}

void Block::render(const Rect& area_in, Buffer& buf) const {
  // Clipped first, so a box reaching past the buffer gets its borders at the buffer's edge.
  const Rect area = area_in.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const std::uint16_t right = area.right() - 1, bottom = area.bottom() - 1;
  for (std::uint16_t x = area.x; x <= right; ++x) {
    buf.set_string(x, area.y, "─", border_style);
    buf.set_string(x, bottom, "─", border_style);
  }
  for (std::uint16_t y = area.y; y <= bottom; ++y) {
    buf.set_string(area.x, y, "│", border_style);
    buf.set_string(right, y, "│", border_style);
  }
  // The corners replace line ends drawn above.
  buf.set_string(area.x, area.y, "┌", border_style);
  buf.set_string(right, area.y, "┐", border_style);
  buf.set_string(area.x, bottom, "└", border_style);
  buf.set_string(right, bottom, "┘", border_style);
  if (area.width > 2 && !title.spans.empty()) {
    draw_line(buf, static_cast<std::uint16_t>(area.x + 1), area.y, title, area.width - 2);
  }
}

}  // namespace korvel::tui::kit
