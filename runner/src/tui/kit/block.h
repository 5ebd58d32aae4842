// A box with single-line borders on all four sides and an optional title on
// the top border.
#pragma once

#include <string>

#include "tui/kit/cell_buffer.h"
#include "tui/kit/styled_text.h"

namespace korvel::tui::kit {

struct Block {
  Line title{};          // drawn from the second column of the top border
  Style border_style{};  // the border lines
  Style style{};         // patched onto every cell of the box

  // The area inside the borders.
  static Rect inner(const Rect& area);
  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace korvel::tui::kit
