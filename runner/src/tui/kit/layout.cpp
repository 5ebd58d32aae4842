#include "tui/kit/layout.h"

#include <algorithm>

namespace korvel::tui::kit {
namespace {

std::vector<std::uint32_t> chunk_sizes(std::uint32_t total, const std::vector<Constraint>& cs) {
  std::vector<std::uint32_t> sizes(cs.size(), 0);
  const bool all_percent = std::all_of(
      cs.begin(), cs.end(), [](const Constraint& c) { return c.kind == Constraint::kPercentage; });
  if (all_percent) {
    std::uint32_t cum = 0, prev_edge = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      cum += cs[i].value;
      const std::uint32_t edge = std::min<std::uint32_t>(total, (total * cum + 50) / 100);
      sizes[i] = edge >= prev_edge ? edge - prev_edge : 0;
      prev_edge = std::max(prev_edge, edge);
    }
    return sizes;
  }
  for (std::size_t i = 0; i < cs.size(); ++i) {
    sizes[i] =
        cs[i].kind == Constraint::kPercentage ? (total * cs[i].value + 50) / 100 : cs[i].value;
  }
  std::uint32_t used = 0;
  for (std::uint32_t s : sizes) used += s;
  if (used < total) {
    auto first_min = std::find_if(cs.begin(), cs.end(),
                                  [](const Constraint& c) { return c.kind == Constraint::kMin; });
    const std::size_t grow =
        first_min != cs.end() ? static_cast<std::size_t>(first_min - cs.begin()) : cs.size() - 1;
    sizes[grow] += total - used;
  }
  return sizes;
}

}  // namespace

std::vector<Rect> split(const Rect& area, Direction direction,
                        const std::vector<Constraint>& constraints) {
  std::vector<Rect> out;
  if (constraints.empty()) return out;
  const bool vertical = direction == Direction::kVertical;
  const std::uint32_t total = vertical ? area.height : area.width;
  const std::vector<std::uint32_t> sizes = chunk_sizes(total, constraints);
  std::uint32_t pos = 0;
  for (std::uint32_t s : sizes) {
    const std::uint32_t size = std::min(s, total - pos);
    Rect r = area;
    if (vertical) {
      r.y = static_cast<std::uint16_t>(area.y + pos);
      r.height = static_cast<std::uint16_t>(size);
    } else {
      r.x = static_cast<std::uint16_t>(area.x + pos);
      r.width = static_cast<std::uint16_t>(size);
    }
    out.push_back(r);
    pos += size;
  }
  return out;
}

}  // namespace korvel::tui::kit
