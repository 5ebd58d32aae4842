// Lines of styled text in an area: cut at the right edge, or wrapped at word
// boundaries with or without the blanks that start each wrapped line.
#pragma once

#include <optional>
#include <vector>

#include "tui/kit/cell_buffer.h"
#include "tui/kit/styled_text.h"

namespace korvel::tui::kit {

struct Wrap {
  bool trim = false;  // drop the blanks at the start of every wrapped line
};

struct Paragraph {
  std::vector<Line> lines;
  Style style{};               // patched onto the whole area, under the text
  std::optional<Wrap> wrap{};  // none: each line is cut at the right edge
  std::uint16_t scroll = 0;    // rows skipped at the top (after wrapping)

  void render(const Rect& area, Buffer& buf) const;
};

// The rows `lines` become at `width` columns. Words (runs of non-blanks) move
// whole to the next row when they do not fit; a word wider than a row is
// broken between characters. Blanks at a row break are dropped; with trim the
// blanks that begin a line are dropped too. The rows after a line's first
// start at its `hang`.
std::vector<Line> wrap_lines(const std::vector<Line>& lines, std::uint16_t width, Wrap wrap);

}  // namespace korvel::tui::kit
