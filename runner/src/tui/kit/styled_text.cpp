/*
 * Measures a line as the sum of its spans' column widths and draws it span by span, each starting
 * at the column where the one before ended.
 */
#include "tui/kit/styled_text.h"

namespace korvel::tui::kit {

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += text_width(s.text);
  return w;
}

std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                        std::size_t max_width, const Style& base) {
  const std::size_t end = std::size_t{x} + max_width;
  for (const Span& s : line.spans) {
    if (x >= end) break;
    x = buf.set_string(x, y, s.text, base.patch(line.style).patch(s.style), end - x);
  }
  return x;
}

}  // namespace korvel::tui::kit
