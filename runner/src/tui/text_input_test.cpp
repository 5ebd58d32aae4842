#include "tui/text_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui {
namespace {

using kit::char_key;
using kit::code_key;
using kit::KeyCode;
namespace mods = kit::mods;

struct EditCase {
  const char* name;
  std::string text;
  std::size_t cursor;
  std::vector<kit::KeyEvent> keys;
  std::string expected_text;
  std::size_t expected_cursor;
  bool last_pass_on;
};

TEST(TextInput, KeyTable) {
  const std::vector<EditCase> cases = {
      {"backspace removes a whole two-byte character",
       "aébcd",
       2,
       {code_key(KeyCode::kBackspace)},
       "abcd",
       1,
       false},
      {"backspace at the start does nothing",
       "ab",
       0,
       {code_key(KeyCode::kBackspace)},
       "ab",
       0,
       false},
      {"delete at the end is used up", "ab", 2, {code_key(KeyCode::kDelete)}, "ab", 2, false},
      {"delete removes the character at the cursor",
       "a界b",
       1,
       {code_key(KeyCode::kDelete)},
       "ab",
       1,
       false},
      {"ctrl+a then a character inserts at the start",
       "bc",
       2,
       {char_key(U'a', mods::kControl), char_key(U'a')},
       "abc",
       1,
       false},
      {"ctrl+e moves to the end",
       "ab",
       0,
       {char_key(U'e', mods::kControl), char_key(U'!')},
       "ab!",
       3,
       false},
      {"left stops at 0, right at the end",
       "ab",
       1,
       {code_key(KeyCode::kLeft), code_key(KeyCode::kLeft), code_key(KeyCode::kRight),
        code_key(KeyCode::kRight), code_key(KeyCode::kRight)},
       "ab",
       2,
       false},
      {"home and end",
       "héllo",
       2,
       {code_key(KeyCode::kHome), char_key(U'<'), code_key(KeyCode::kEnd), char_key(U'>')},
       "<héllo>",
       7,
       false},
      {"shift with a letter inserts what the terminal reported",
       "",
       0,
       {char_key(U'Q', mods::kShift)},
       "Q",
       1,
       false},
      {"multi-byte insert in the middle", "ab", 1, {char_key(U'界')}, "a界b", 2, false},
      {"ctrl+k is passed on", "ab", 1, {char_key(U'k', mods::kControl)}, "ab", 1, true},
      {"alt+b is passed on", "ab", 1, {char_key(U'b', mods::kAlt)}, "ab", 1, true},
      {"ctrl+alt+a is passed on",
       "ab",
       1,
       {char_key(U'a', mods::kControl | mods::kAlt)},
       "ab",
       1,
       true},
      {"up, down, enter, esc and tab are passed on",
       "ab",
       1,
       {code_key(KeyCode::kUp), code_key(KeyCode::kDown), code_key(KeyCode::kEnter),
        code_key(KeyCode::kEsc), code_key(KeyCode::kTab)},
       "ab",
       1,
       true},
      {"modifiers do not change backspace",
       "ab",
       2,
       {code_key(KeyCode::kBackspace, mods::kControl)},
       "a",
       1,
       false},
  };
  for (const EditCase& c : cases) {
    TextInput t{c.text, "", c.cursor, false};
    bool pass_on = false;
    for (const auto& k : c.keys) pass_on = text_input_handle_key(t, k);
    EXPECT_EQ(t.text, c.expected_text) << c.name;
    EXPECT_EQ(t.cursor, c.expected_cursor) << c.name;
    EXPECT_EQ(pass_on, c.last_pass_on) << c.name;
  }
}

TEST(TextInput, PasteDropsLineBreaksAndCountsCharacters) {
  TextInput t;
  insert_str(t, "ab\ncd");
  EXPECT_EQ(t.text, "abcd");
  EXPECT_EQ(t.cursor, 4u);
  t.cursor = 2;
  insert_str(t, "é\r\n界");
  EXPECT_EQ(t.text, "abé界cd");
  EXPECT_EQ(t.cursor, 4u);
}

// A cursor left beyond the end (an owner replaced the text) edits at the end
// instead of writing past it.
TEST(TextInput, CursorBeyondTheEndMapsToTheEnd) {
  TextInput t{"ab", "", 9, false};
  insert_char(t, U'c');
  EXPECT_EQ(t.text, "abc");
  EXPECT_EQ(t.cursor, 3u);
  t.cursor = 7;
  delete_backward(t);
  EXPECT_EQ(t.text, "ab");
  EXPECT_EQ(t.cursor, 2u);
}

// A field narrower than its text shows the end, marked, never wider than
// its room (wide characters count two columns).
TEST(TextInput, VisibleTailKeepsTheEndInItsRoom) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string shown;
  } cases[] = {
      {"/short", 10, "/short"},
      {"/a/very/long/folder/korvel/runner-new", 20, "…r/korvel/runner-new"},
      {"abcdef", 4, "…def"},
      {"ab界界", 4, "…界"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_tail(c.text, c.width), c.shown) << c.text << " " << c.width;
    EXPECT_LE(kit::text_width(visible_tail(c.text, c.width)), c.width) << c.text;
  }
}

// The mark stands where the cursor is, and a text wider than its field shows
// the window that holds the cursor: the end while the cursor is in it, else
// the text from the cursor on, "…" wherever the text is cut. Never wider than
// the field (wide characters count two columns).
TEST(TextInput, CursorMarkStandsAtTheCursorInItsWindow) {
  struct Case {
    std::string text;
    std::size_t cursor, width;
    std::string shown;
  } cases[] = {
      {"", 0, 10, "▊"},
      {"abc", 3, 10, "abc▊"},
      {"abc", 1, 10, "a▊bc"},
      {"abc", 0, 10, "▊abc"},
      {"abc", 9, 10, "abc▊"},  // a cursor past the end marks the end
      {"é界x", 1, 10, "é▊界x"},
      {"abcdefghij", 10, 6, "…ghij▊"},
      {"abcdefghij", 7, 6, "…g▊hij"},
      {"abcdefghij", 6, 6, "…▊ghij"},  // the left edge of the end's window
      {"abcdefghij", 5, 6, "…▊fgh…"},  // one further: the window starts at the cursor
      {"abcdefghij", 0, 6, "▊abcd…"},
      {"ab界界界界", 2, 6, "…▊界…"},
      {"ab界界界界", 6, 6, "…界界▊"},
      {"abcdef", 3, 2, "▊"},
      {"abcdef", 3, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string shown = with_cursor_mark(c.text, c.cursor, c.width);
    EXPECT_EQ(shown, c.shown) << c.text << " " << c.cursor << " " << c.width;
    EXPECT_LE(kit::text_width(shown), c.width) << c.text << " " << c.cursor;
  }
  // Walking the cursor across a long text: the mark is always shown, and
  // each step moves the window by at most one character.
  const std::string path = "/home/user/projects/korvel/runner-new";
  std::size_t last_start = 0;
  for (std::size_t cursor = 0; cursor <= path.size(); ++cursor) {
    std::string shown = with_cursor_mark(path, cursor, 12);
    EXPECT_LE(kit::text_width(shown), 12u) << shown;
    const std::size_t mark = shown.find("▊");
    ASSERT_NE(mark, std::string::npos) << cursor;
    shown.erase(mark, std::string_view("▊").size());
    const bool cut_left = shown.starts_with("…");
    if (cut_left) shown.erase(0, std::string_view("…").size());
    if (shown.ends_with("…")) shown.resize(shown.size() - std::string_view("…").size());
    const std::size_t start = path.find(shown);
    ASSERT_NE(start, std::string::npos) << shown;
    EXPECT_EQ(start + (mark - (cut_left ? std::string_view("…").size() : 0)), cursor) << shown;
    if (cursor > 0) {
      EXPECT_LE(start - last_start, 1u) << shown;
    }
    last_start = start;
  }
}

}  // namespace
}  // namespace korvel::tui
