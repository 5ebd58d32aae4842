/*
 * Checks the widgets by drawing into small in-memory buffers and comparing the text and the style
 * of single cells. Wrapping is also tested directly, through the rows it returns, with their
 * styles dropped where only the text matters. The table-driven tests build fresh state for each
 * case, so the order of the cases does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/kit/block.h"
#include "tui/kit/list.h"
#include "tui/kit/paragraph.h"
#include "tui/kit/tabs.h"

namespace korvel::tui::kit {
namespace {

// Joins the spans of each line into one string, so rows compare as text however they are split
// into spans. An empty line still yields an entry.
std::vector<std::string> plain(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) {
    std::string s;
    for (const Span& sp : l.spans) s += sp.text;
    out.push_back(s);
  }
  return out;
}

TEST(Paragraph, WrapTable) {
  struct Case {
    std::string text;
    std::uint16_t width;
    bool trim;
    std::vector<std::string> rows;
    std::uint16_t hang = 0;
  };
  // In the hang cases, width 20 with hang 12 indents by 10: keeping 16 columns would allow only 4,
  // so half the row applies. Trimming drops the spaces before the first row's text but not the
  // hang of the later rows.
  const std::vector<Case> cases = {
      {"hello world", 20, false, {"hello world"}},
      {"hello world", 8, false, {"hello", "world"}},
      {"hello world", 5, false, {"hello", "world"}},
      {"hello   big world", 9, false, {"hello", "big world"}},
      {"  indented text", 10, false, {"  indented", "text"}},
      {"  indented text", 10, true, {"indented", "text"}},
      {"   ", 5, true, {""}},
      {"", 5, false, {""}},
      {"abcdefghij", 4, false, {"abcd", "efgh", "ij"}},
      {"ab cdefghij", 4, false, {"ab", "cdef", "ghij"}},
      {"界界界", 4, false, {"界界", "界"}},
      {"a 界界", 3, false, {"a", "界", "界"}},
      // Rows after the first start at the hang, with at least 16 columns
      // left to them, else half the row.
      {"   ↳ one two three", 10, false, {"   ↳ one", "     two", "     three"}, 5},
      {"   ↳ one two three", 10, true, {"↳ one two", "     three"}, 5},
      {"label: one two three four five six",
       24,
       false,
       {"label: one two three", "       four five six"},
       7},
      {"label: one two three four five six",
       20,
       false,
       {"label: one two three", "          four five", "          six"},
       12},
      {"a short line", 20, false, {"a short line"}, 8},
  };
  for (const Case& c : cases) {
    Line line(c.text);
    line.hang = c.hang;
    EXPECT_EQ(plain(wrap_lines({line}, c.width, Wrap{c.trim})), c.rows)
        << "'" << c.text << "' at " << c.width << (c.trim ? " trim" : "") << " hang " << c.hang;
  }
}

// "red green" fills the 9 columns exactly, so the break falls inside the second span, and both
// halves must stay green.
TEST(Paragraph, WrappingKeepsSpanStyles) {
  const Line line({Span{"red ", fg(colors::kRed)}, Span{"green words", fg(colors::kGreen)}});
  const auto rows = wrap_lines({line}, 9, Wrap{});
  ASSERT_EQ(plain(rows), (std::vector<std::string>{"red green", "words"}));
  ASSERT_EQ(rows[0].spans.size(), 2u);
  EXPECT_EQ(rows[0].spans[1].style.fg, colors::kGreen);
  EXPECT_EQ(rows[1].spans[0].style.fg, colors::kGreen);
}

// Without wrap the line is cut at 6 columns. With it the rows are "one", "two" and "three", as
// "one two" needs 7, and scroll counts these wrapped rows, so 1 skips "one".
TEST(Paragraph, RenderCutsOrWrapsAndScrolls) {
  Buffer b(Rect{0, 0, 6, 2});
  Paragraph p{{Line("one two three")}, {}, std::nullopt, 0};
  p.render(b.area(), b);
  EXPECT_EQ(b.to_text(), "one tw\n      \n");
  b.reset();
  p.wrap = Wrap{};
  p.scroll = 1;
  p.render(b.area(), b);
  EXPECT_EQ(b.to_text(), "two   \nthree \n");
}

// The inner area loses one cell on each side: width 10 becomes 8 and height 5 becomes 3. A width
// of 1 cannot lose two columns and ends at 0.
TEST(Block, BordersTitleAndInner) {
  Buffer b(Rect{0, 0, 12, 3});
  Block{Line(" Help "), fg(colors::kYellow), {}}.render(b.area(), b);
  EXPECT_EQ(b.to_text(), "┌ Help ────┐\n│          │\n└──────────┘\n");
  EXPECT_EQ(b.at(0, 0).style.fg, colors::kYellow);
  EXPECT_EQ(b.at(2, 0).style.fg, colors::kYellow);  // the title sits on the border's style
  EXPECT_EQ(Block::inner(Rect{2, 3, 10, 5}), (Rect{3, 4, 8, 3}));
  EXPECT_EQ(Block::inner(Rect{2, 3, 1, 5}).width, 0);
  // A long title is cut before the right corner.
  Buffer n(Rect{0, 0, 6, 2});
  // Six columns less two corners leave four for the title, hence " Kor".
  Block{Line(" Korvel Runner "), {}, {}}.render(n.area(), n);
  EXPECT_EQ(n.to_text(), "┌ Kor┐\n└────┘\n");
}

// Five items in two rows: selecting item 3 from offset 0 moves the offset to 2, just far enough to
// show it on the last row.
TEST(List, OffsetFollowsTheSelection) {
  struct Case {
    std::optional<std::size_t> selected;
    std::size_t offset_before, offset_after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, "a\nb\n"},
      {1, 0, 0, "a\nb\n"},
      {3, 0, 2, "c\nd\n"},
      {0, 3, 0, "a\nb\n"},
      {std::nullopt, 9, 4, "e\n \n"},  // offset kept inside the list
      {2, 2, 2, "c\nd\n"},
  };
  List list{{Line("a"), Line("b"), Line("c"), Line("d"), Line("e")},
            {},
            with_effects(effects::kReversed)};
  for (const Case& c : cases) {
    Buffer b(Rect{0, 0, 1, 2});
    ListState st{c.selected, c.offset_before};
    // Rendering writes the adjusted offset back into the state, which the checks below read.
    list.render(b.area(), b, st);
    EXPECT_EQ(st.offset, c.offset_after);
    EXPECT_EQ(b.to_text(), c.text);
    if (c.selected) {
      // The view has two rows, so 1 - row is the other one, which must stay plain.
      const std::size_t row = *c.selected - st.offset;
      EXPECT_EQ(b.at(0, static_cast<std::uint16_t>(row)).style.add, effects::kReversed);
      EXPECT_EQ(b.at(0, static_cast<std::uint16_t>(1 - row)).style.add, 0);
    }
  }
}

// "General" takes columns 1 to 7, the divider column 9 and "Runs" columns 11 to 14, so 15 is the
// padding after it.
TEST(Tabs, PaddingDividerAndHighlight) {
  Buffer b(Rect{0, 0, 30, 1});
  Tabs t{{Line("General"), Line("Runs")}, 1, {}, with_effects(effects::kBold | effects::kReversed)};
  t.render(b.area(), b);
  EXPECT_EQ(b.to_text(), " General │ Runs " + std::string(14, ' ') + "\n");
  EXPECT_EQ(b.at(1, 0).style.add, 0);
  EXPECT_EQ(b.at(11, 0).style.add, effects::kBold | effects::kReversed);
  EXPECT_EQ(b.at(14, 0).style.add, effects::kBold | effects::kReversed);
  EXPECT_EQ(b.at(15, 0).style.add, 0);  // the padding is not highlighted
}

}  // namespace
}  // namespace korvel::tui::kit
