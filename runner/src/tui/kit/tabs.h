// A one-line tab bar: titles padded by one space on each side, separated by a
// divider, the selected one in the highlight style.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"
#include "tui/kit/styled_text.h"

namespace korvel::tui::kit {

struct Tabs {
  std::vector<Line> titles;
  std::size_t selected = 0;
  Style style{};
  Style highlight_style{};
  std::string divider = "│";

  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace korvel::tui::kit
