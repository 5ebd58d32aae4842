/*
 * Turns changed cells into one string of terminal bytes, tracking the expected cursor position and
 * the style in force. Both start unknown on each call, so nothing depends on where an earlier call
 * left the cursor.
 */
#include "tui/kit/ansi.h"

#include <fmt/format.h>

#include <optional>

namespace korvel::tui::kit {

std::string move_to(std::uint16_t x, std::uint16_t y) {
  // The row goes first and both count from one: cell (4, 0) gives ESC [1;5H.
  return fmt::format("\x1b[{};{}H", y + 1, x + 1);
}

std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.add & effects::kBold) out += ";1";
  if (style.add & effects::kDim) out += ";2";
  if (style.add & effects::kItalic) out += ";3";
  if (style.add & effects::kUnderlined) out += ";4";
  if (style.add & effects::kReversed) out += ";7";
  // Colours 0 to 7 become 30 to 37 and 8 to 15 become 90 to 97, so 9 gives 91.
  if (style.fg) out += fmt::format(";{}", *style.fg < 8 ? 30 + *style.fg : 90 + (*style.fg & 7));
  if (style.bg) out += fmt::format(";{}", *style.bg < 8 ? 40 + *style.bg : 100 + (*style.bg & 7));
  out += 'm';
  return out;
}

std::string encode_changes(const std::vector<CellChange>& changes) {
  std::string out;
  out.reserve(changes.size() * 4);
  std::optional<Style> current;
  // No cell has column -1, so the first change gets a cursor move.
  int next_x = -1, next_y = -1;
  for (const CellChange& c : changes) {
    if (c.x != next_x || c.y != next_y) out += move_to(c.x, c.y);
    if (!current || !(*current == c.cell->style)) {
      out += sgr(c.cell->style);
      current = c.cell->style;
    }
    const auto width = static_cast<int>(std::max<std::size_t>(text_width(c.cell->symbol), 1));
    if (surely_one_column(c.cell->symbol)) {
      out += c.cell->symbol;
      next_x = c.x + width;
    } else {
      out.append(static_cast<std::size_t>(width), ' ');
      out += move_to(c.x, c.y);
      out += c.cell->symbol;
      next_x = -1;
    }
    next_y = c.y;
  }
  if (current) out += "\x1b[0m";
  return out;
}

}  // namespace korvel::tui::kit
