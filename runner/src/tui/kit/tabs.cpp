/*
 * Draws the tab bar from left to right on the top row of the clipped area, handing the column from
 * one piece to the next until the right edge is reached.
 */
#include "tui/kit/tabs.h"

namespace korvel::tui::kit {

void Tabs::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  std::uint16_t x = area.x;
  const std::uint16_t end = area.right();
  for (std::size_t i = 0; i < titles.size() && x < end; ++i) {
    if (i > 0) x = buf.set_string(x, area.y, divider, style, end - x);
    x = buf.set_string(x, area.y, " ", style, end - x);
    // Remembered so the highlight covers just the columns drawn.
    const std::uint16_t start = x;
    x = draw_line(buf, x, area.y, titles[i], end - x, style);
    if (i == selected)
      buf.set_style(Rect{start, area.y, static_cast<std::uint16_t>(x - start), 1}, highlight_style);
    x = buf.set_string(x, area.y, " ", style, end - x);
  }
}

}  // namespace korvel::tui::kit
