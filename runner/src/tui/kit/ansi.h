// The escape sequences that put cells on a terminal: cursor moves, SGR styles.
#pragma once

#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui::kit {

// Bytes that draw `changes` (in the order diff() gives them): a cursor move
// wherever a change does not follow the previous one, a style change wherever
// the style differs from the one in force, and a style reset at the end.
// A cell that is not surely_one_column is drawn over blanks of its counted
// width, and the cell after it is placed with a cursor move: whatever width
// the terminal gives it, nothing after it moves and no old cell stays.
std::string encode_changes(const std::vector<CellChange>& changes);

// ESC [ row ; col H for the zero-based cell (x, y).
std::string move_to(std::uint16_t x, std::uint16_t y);

// The SGR sequence that sets exactly `style` (a reset first).
std::string sgr(const Style& style);

}  // namespace korvel::tui::kit
