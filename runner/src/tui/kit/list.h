// A vertical list of one-line items with an optional highlighted row, scrolled
// so that the highlighted row stays visible.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tui/kit/cell_buffer.h"
#include "tui/kit/styled_text.h"

namespace korvel::tui::kit {

struct ListState {
  std::optional<std::size_t> selected{};
  std::size_t offset = 0;  // first visible item; adjusted by render
};

struct List {
  std::vector<Line> items;
  Style style{};
  Style highlight_style{};  // patched onto the whole highlighted row

  // Draws the items from `state.offset`, first moving the offset the least that
  // brings the selected item into view (and back inside the list).
  void render(const Rect& area, Buffer& buf, ListState& state) const;
};

}  // namespace korvel::tui::kit
