// What a decision approves reaches the screen character for character: a
// line feed is a break that says so, every other control or invisible
// character is its escape, and wrapping loses nothing.
#include "tui/approved_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui {
namespace {

std::string text_of(const kit::Line& l) {
  std::string out;
  for (const auto& s : l.spans) out += s.text;
  return out;
}

std::vector<std::string> texts_of(const std::vector<kit::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(text_of(l));
  return out;
}

TEST(ShownWhole, EveryCharacterIsShownAndNoneActs) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two commands on two lines", "echo start\ntouch X", {"echo start↵", "touch X"}},
      {"a trailing line feed", "ls\n", {"ls↵", ""}},
      {"CR LF: the CR shows", "a\r\nb", {"a\\r↵", "b"}},
      {"a CR that would draw over the line", "echo safe\rrm -rf ~", {"echo safe\\rrm -rf ~"}},
      {"ESC and a tab", "printf '\x1b[2J'\tdone", {"printf '\\u{1b}[2J'\\tdone"}},
      {"NUL, DEL and a C1 control",
       std::string("a\0b\x7f"
                   "c\xc2\x9b"
                   "d",
                   8),
       {"a\\0b\\u{7f}c\\u{9b}d"}},
      {"bytes that are not UTF-8", "cat \xff\xfe", {"cat \\xFF\\xFE"}},
      {"a zero-width space and a direction override",
       "rm \u200b-rf \u202eabc",
       {"rm \\u{200b}-rf \\u{202e}abc"}},
      {"a byte-order mark", "\ufefftrue", {"\\u{feff}true"}},
      {"joiners between emoji are named",
       "touch 👨‍👩‍👧 é",
       {"touch 👨\\u{200d}👩\\u{200d}👧 é"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts_of(shown_whole(c.text)), c.lines) << c.what;
  }
  // An escape reads apart from the same characters typed.
  const auto lines = shown_whole("a\\tb\tc");
  ASSERT_EQ(lines.size(), 1u);
  std::size_t escapes = 0;
  for (const auto& s : lines[0].spans) {
    if (s.style == escape_style()) {
      ++escapes;
      EXPECT_EQ(s.text, "\\t");
    }
  }
  EXPECT_EQ(escapes, 1u);
}

TEST(WrapEveryCharacter, RowsKeepEveryCharacterAndFitTheirWidth) {
  struct Case {
    const char* what;
    std::string text;
    std::uint16_t width;
    std::uint16_t hang;
  };
  const std::vector<Case> cases = {
      {"blanks where a row breaks", "aaaa    bbbb    cccc", 6, 0},
      {"a run of blanks longer than a row", "x" + std::string(20, ' ') + "y", 7, 0},
      {"wide characters", "一二三四五六七八九", 5, 0},
      {"combining marks stay on their character", "e\u0301e\u0301e\u0301e\u0301", 2, 0},
      {"a row narrower than a wide character", "一二", 1, 0},
      {"with a hang", "abcdefghijklmnopqrstuvwxyz", 10, 4},
  };
  for (const Case& c : cases) {
    kit::Line line(c.text);
    line.hang = c.hang;
    const auto rows = wrap_every_character({line}, c.width);
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string row = text_of(rows[i]);
      EXPECT_TRUE(kit::text_width(row) <= c.width || kit::text_width(row) == 2)
          << c.what << ": row " << i << " [" << row << "]";
      if (i > 0 && c.hang > 0) {
        ASSERT_EQ(row.substr(0, c.hang), std::string(c.hang, ' ')) << c.what;
        row.erase(0, c.hang);
      }
      joined += row;
    }
    EXPECT_EQ(joined, c.text) << c.what;
    EXPECT_GT(rows.size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace korvel::tui
