#include "tui/kit/layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::tui::kit {
namespace {

std::vector<unsigned> heights(const std::vector<Rect>& rs) {
  std::vector<unsigned> out;
  for (const Rect& r : rs) out.push_back(r.height);
  return out;
}

TEST(Layout, VerticalSplits) {
  struct Case {
    std::uint16_t height;
    std::vector<Constraint> cs;
    std::vector<unsigned> expected;
  };
  const std::vector<Case> cases = {
      {30, {length(3), min(0), length(1)}, {3, 26, 1}},
      {30, {length(3), length(3), min(0), length(1)}, {3, 3, 23, 1}},
      // Too small: chunks are cut from the end.
      {4, {length(3), min(0), length(1)}, {3, 0, 1}},
      {2, {length(3), min(0), length(1)}, {2, 0, 0}},
      {0, {length(3), min(0), length(1)}, {0, 0, 0}},
      {20, {percentage(20), percentage(60), percentage(20)}, {4, 12, 4}},
      {30, {percentage(20), percentage(60), percentage(20)}, {6, 18, 6}},
      {33, {percentage(20), percentage(60), percentage(20)}, {7, 19, 7}},
      {10, {length(2), length(2)}, {2, 8}},
      {10, {min(3), length(2)}, {8, 2}},
  };
  for (const Case& c : cases) {
    const auto rs = split(Rect{0, 5, 40, c.height}, Direction::kVertical, c.cs);
    EXPECT_EQ(heights(rs), c.expected) << "height " << c.height;
    unsigned y = 5;
    for (const Rect& r : rs) {
      EXPECT_EQ(r.y, y);
      EXPECT_EQ(r.width, 40);
      y += r.height;
    }
  }
}

TEST(Layout, HorizontalSplitKeepsRowAndOffsets) {
  const auto rs = split(Rect{10, 2, 100, 7}, Direction::kHorizontal,
                        {percentage(20), percentage(60), percentage(20)});
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[1], (Rect{30, 2, 60, 7}));
  EXPECT_EQ(rs[2], (Rect{90, 2, 20, 7}));
}

}  // namespace
}  // namespace korvel::tui::kit
