#include "tui/kit/cell_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/kit/ansi.h"

namespace korvel::tui::kit {
namespace {

// The escape sequences shown readably: ESC as "^".
std::string readable(std::string s) {
  for (char& c : s) {
    if (c == '\x1b') c = '^';
  }
  return s;
}

// A buffer holds memory for its own size only: after a huge window shrinks
// back, the cells of the huge one are not kept.
TEST(CellBuffer, ResizeKeepsMemoryForTheNewSizeOnly) {
  Buffer b(Rect{0, 0, 80, 24});
  for (const Rect r : {Rect{0, 0, 1000, 300}, Rect{0, 0, 80, 24}, Rect{}, Rect{0, 0, 160, 45}}) {
    b.set_string(0, 0, "x", {});
    b.resize(r);
    EXPECT_LE(b.capacity(), r.area()) << r.width << "x" << r.height;
    EXPECT_EQ(b.to_text(), Buffer(r).to_text()) << r.width << "x" << r.height;
  }
}

TEST(CellBuffer, SetStringClipsAndHandlesWideCharacters) {
  Buffer b(Rect{0, 0, 6, 3});
  EXPECT_EQ(b.set_string(0, 0, "abcdefgh", {}), 6);
  EXPECT_EQ(b.set_string(0, 1, "a界b", {}), 4);
  // The wide character would need columns 5 and 6: left out.
  EXPECT_EQ(b.set_string(4, 2, "x界", {}), 5);
  EXPECT_EQ(b.to_text(), "abcdef\na界b  \n    x \n");
  EXPECT_EQ(b.at(2, 1).symbol, "");
  // Combining marks join their base; control characters are dropped.
  Buffer c(Rect{0, 0, 4, 1});
  c.set_string(0, 0, "e\xcc\x81\tx", {});
  EXPECT_EQ(c.at(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(c.at(1, 0).symbol, "x");
  // So are the direction controls, joined or not: none reaches the terminal.
  for (const char* bidi :
       {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    Buffer d(Rect{0, 0, 4, 1});
    EXPECT_EQ(d.set_string(0, 0, std::string("a") + bidi + "b", {}), 2) << bidi;
    EXPECT_EQ(d.to_text(), "ab  \n") << bidi;
    EXPECT_EQ(d.at(0, 0).symbol, "a") << bidi;
  }
}

TEST(CellBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer b(Rect{0, 0, 4, 2});
  b.set_string(0, 0, "界", {});
  b.set_string(0, 0, "a", {});
  b.set_string(0, 1, "界", {});
  b.set_string(1, 1, "b", {});
  EXPECT_EQ(b.to_text(), "a   \n b  \n");
}

struct DiffCase {
  const char* name;
  void (*before)(Buffer&);
  void (*after)(Buffer&);
  std::string bytes;
};

TEST(CellBuffer, DiffGoldens) {
  const DiffCase cases[] = {
      {"identical frames write nothing", [](Buffer& b) { b.set_string(0, 0, "same", {}); },
       [](Buffer& b) { b.set_string(0, 0, "same", {}); }, ""},
      {"one changed cell", [](Buffer& b) { b.set_string(0, 0, "abc", {}); },
       [](Buffer& b) { b.set_string(0, 0, "aXc", {}); }, "^[1;2H^[0mX^[0m"},
      {"adjacent cells share one move; a gap needs another", [](Buffer&) {},
       [](Buffer& b) {
         b.set_string(1, 0, "ab", {});
         b.set_string(0, 1, "z", {});
       },
       "^[1;2H^[0mab^[2;1Hz^[0m"},
      {"style changes only where the style differs", [](Buffer&) {},
       [](Buffer& b) {
         b.set_string(0, 0, "ab", fg(colors::kRed));
         b.set_string(2, 0, "c", with_effects(effects::kBold | effects::kReversed));
         b.set_string(3, 0, "d", Style{colors::kWhite, colors::kDarkGrey, effects::kDim});
       },
       "^[1;1H^[0;31mab^[0;1;7mc^[0;2;97;100md^[0m"},
      {"a style-only change is written", [](Buffer& b) { b.set_string(0, 1, "x", {}); },
       [](Buffer& b) { b.set_string(0, 1, "x", fg(colors::kYellow)); }, "^[2;1H^[0;33mx^[0m"},
      {"a wide character is drawn over blanks, and what follows it placed", [](Buffer&) {},
       [](Buffer& b) { b.set_string(0, 0, "界z", {}); }, "^[1;1H^[0m  ^[1;1H界^[1;3Hz^[0m"},
      {"the cell after a changed wide character is drawn again",
       [](Buffer& b) { b.set_string(0, 0, "界z", {}); },
       [](Buffer& b) { b.set_string(0, 0, "日z", {}); }, "^[1;1H^[0m  ^[1;1H日^[1;3Hz^[0m"},
      {"a wide character replaced by two narrow ones",
       [](Buffer& b) { b.set_string(0, 0, "界", {}); },
       [](Buffer& b) { b.set_string(0, 0, "ab", {}); }, "^[1;1H^[0mab^[0m"},
      {"cleared text is blanked", [](Buffer& b) { b.set_string(2, 1, "xy", {}); }, [](Buffer&) {},
       "^[2;3H^[0m  ^[0m"},
  };
  for (const DiffCase& c : cases) {
    Buffer prev(Rect{0, 0, 5, 2}), next(Rect{0, 0, 5, 2});
    c.before(prev);
    c.after(next);
    EXPECT_EQ(readable(encode_changes(diff(prev, next))), c.bytes) << c.name;
  }
}

// After a resize the old frame says nothing about the screen: every cell is drawn.
TEST(CellBuffer, DiffAgainstADifferentAreaDrawsEverything) {
  Buffer prev(Rect{0, 0, 2, 1}), next(Rect{0, 0, 3, 1});
  EXPECT_EQ(diff(prev, next).size(), 3u);
}

TEST(CellBuffer, CharWidth) {
  struct {
    char32_t c;
    unsigned w;
  } cases[] = {{U'a', 1},  {U'é', 1},   {U'─', 1},   {U'›', 1},  {U'界', 2},  {U'😀', 2},
               {U'가', 2}, {0x0301, 0}, {0x200B, 0}, {U'\t', 0}, {0xFF21, 2}, {U'✓', 1}};
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.w) << static_cast<unsigned>(c.c);
}

}  // namespace
}  // namespace korvel::tui::kit
