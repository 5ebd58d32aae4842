#include "tui/kit/list.h"

#include <algorithm>

namespace korvel::tui::kit {

void List::render(const Rect& area_in, Buffer& buf, ListState& state) const {
  const Rect area = area_in.intersection(buf.area());
  buf.set_style(area, style);
  if (items.empty()) {
    state.offset = 0;
    return;
  }
  if (area.empty()) return;
  state.offset = std::min(state.offset, items.size() - 1);
  if (state.selected) {
    const std::size_t sel = std::min(*state.selected, items.size() - 1);
    if (sel < state.offset) state.offset = sel;
    if (sel >= state.offset + area.height) state.offset = sel + 1 - area.height;
  }
  for (std::size_t i = state.offset; i < items.size() && i - state.offset < area.height; ++i) {
    const auto y = static_cast<std::uint16_t>(area.y + (i - state.offset));
    draw_line(buf, area.x, y, items[i], area.width);
    if (state.selected && *state.selected == i)
      buf.set_style(Rect{area.x, y, area.width, 1}, highlight_style);
  }
}

}  // namespace korvel::tui::kit
