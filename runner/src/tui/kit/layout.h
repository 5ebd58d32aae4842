// Splitting a rectangle into rows or columns by constraints.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui::kit {

struct Constraint {
  enum Kind : std::uint8_t { kLength, kMin, kPercentage } kind;
  std::uint16_t value;
};
inline Constraint length(std::uint16_t n) { return {Constraint::kLength, n}; }
inline Constraint min(std::uint16_t n) { return {Constraint::kMin, n}; }
inline Constraint percentage(std::uint16_t p) { return {Constraint::kPercentage, p}; }

enum class Direction : std::uint8_t { kVertical, kHorizontal };

// One chunk per constraint, in order, touching each other, no margin.
// - Length n takes n cells, Percentage p takes p % of the whole (a row of
//   percentages alone is split at rounded cumulative edges, so 20/60/20 of 33
//   gives 7/19/7 and the middle stays centred); Min n takes at least n.
// - Cells left over go to the Min chunks (the first one), else to the last chunk.
// - When the area is too small, chunks are cut from the end: each takes what is
//   left after the ones before it, down to 0.
std::vector<Rect> split(const Rect& area, Direction direction,
                        const std::vector<Constraint>& constraints);

}  // namespace korvel::tui::kit
