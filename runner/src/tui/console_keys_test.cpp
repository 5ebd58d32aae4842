// The Windows console's key records against the key events a terminal's
// bytes give for the same keys. The records are those wine's console and
// the Windows console report (virtual key, unit, control state).
#include "tui/console_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::tui {
namespace {

using kit::char_key;
using kit::code_key;
using kit::KeyCode;
namespace mods = kit::mods;
namespace cs = platform::console_state;

platform::ConsoleKey down(std::uint16_t vk, char16_t unit, std::uint32_t state = 0) {
  return platform::ConsoleKey{true, 1, vk, 0, unit, state};
}

std::vector<kit::InputEvent> translate(std::vector<platform::ConsoleKey> keys) {
  ConsoleKeyTranslator t;
  kit::InputDecoder decoder;
  std::vector<kit::InputEvent> out;
  for (const auto& k : keys) t.feed(k, decoder, out);
  for (auto& e : decoder.flush()) out.push_back(std::move(e));
  return out;
}

std::string describe_all(const std::vector<kit::InputEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    if (!s.empty()) s += " ";
    if (auto* k = std::get_if<kit::KeyEvent>(&e)) {
      s += kit::describe(*k);
      if (k->kind == kit::KeyKind::kRepeat) s += "(repeat)";
      if (k->kind == kit::KeyKind::kRelease) s += "(release)";
    } else if (auto* p = std::get_if<kit::PasteEvent>(&e)) {
      s += "Paste(" + p->text + ")";
    } else {
      s += "other";
    }
  }
  return s;
}

TEST(ConsoleKeys, RecordsBecomeTheKeysATerminalGivesForThem) {
  struct Case {
    const char* name;
    platform::ConsoleKey record;
    std::optional<kit::KeyEvent> want;
  } cases[] = {
      {"a letter", down('A', u'a'), char_key(U'a')},
      {"Shift+Q is Q alone", down('Q', u'Q', cs::kShift), char_key(U'Q')},
      {"? comes shifted", down(0xBF, u'?', cs::kShift), char_key(U'?')},
      {"< comes shifted", down(0xBC, u'<', cs::kShift), char_key(U'<')},
      {"Ctrl+C is c with Control", down('C', 0x03, cs::kLeftCtrl), char_key(U'c', mods::kControl)},
      {"right Ctrl too", down('C', 0x03, cs::kRightCtrl), char_key(U'c', mods::kControl)},
      {"Ctrl+A", down('A', 0x01, cs::kLeftCtrl), char_key(U'a', mods::kControl)},
      {"Ctrl+Shift+A drops Shift", down('A', 0x01, cs::kLeftCtrl | cs::kShift),
       char_key(U'a', mods::kControl)},
      {"Alt+a", down('A', u'a', cs::kLeftAlt), char_key(U'a', mods::kAlt)},
      {"Alt+5 (runner jump)", down('5', u'5', cs::kLeftAlt), char_key(U'5', mods::kAlt)},
      {"Ctrl+5 types nothing", down('5', 0, cs::kLeftCtrl), char_key(U'5', mods::kControl)},
      {"Ctrl+Space", down(' ', 0, cs::kLeftCtrl), char_key(U' ', mods::kControl)},
      {"AltGr+Q types @", down('Q', u'@', cs::kRightAlt | cs::kLeftCtrl), char_key(U'@')},
      {"Num Lock is no modifier", down('Q', u'q', cs::kNumLock), char_key(U'q')},
      {"Caps Lock gives the typed case", down('Q', u'Q', cs::kCapsLock), char_key(U'Q')},
      {"é from a key", down(0xDE, u'é'), char_key(U'é')},
      {"Enter", down(0x0D, u'\r'), code_key(KeyCode::kEnter)},
      {"Esc", down(0x1B, 0x1B), code_key(KeyCode::kEsc)},
      {"Esc typing nothing", down(0x1B, 0), code_key(KeyCode::kEsc)},
      {"Backspace", down(0x08, 0x08), code_key(KeyCode::kBackspace)},
      {"Tab", down(0x09, u'\t'), code_key(KeyCode::kTab)},
      {"Shift+Tab is BackTab alone", down(0x09, u'\t', cs::kShift), code_key(KeyCode::kBackTab)},
      {"Alt+Tab", down(0x09, u'\t', cs::kLeftAlt), code_key(KeyCode::kTab, mods::kAlt)},
      {"Up", down(0x26, 0, cs::kEnhancedKey), code_key(KeyCode::kUp)},
      {"Down", down(0x28, 0), code_key(KeyCode::kDown)},
      {"Left", down(0x25, 0), code_key(KeyCode::kLeft)},
      {"Right", down(0x27, 0), code_key(KeyCode::kRight)},
      {"Ctrl+Left", down(0x25, 0, cs::kLeftCtrl), code_key(KeyCode::kLeft, mods::kControl)},
      {"Shift+Up", down(0x26, 0, cs::kShift), code_key(KeyCode::kUp, mods::kShift)},
      {"Home", down(0x24, 0), code_key(KeyCode::kHome)},
      {"End", down(0x23, 0), code_key(KeyCode::kEnd)},
      {"Page Up", down(0x21, 0), code_key(KeyCode::kPageUp)},
      {"Page Down", down(0x22, 0), code_key(KeyCode::kPageDown)},
      {"Insert", down(0x2D, 0), code_key(KeyCode::kInsert)},
      {"Delete", down(0x2E, 0), code_key(KeyCode::kDelete)},
      {"F5", down(0x74, 0), kit::KeyEvent{KeyCode::kF, 0, 5}},
      {"F20", down(0x83, 0), kit::KeyEvent{KeyCode::kF, 0, 20}},
      {"Shift alone", down(0x10, 0, cs::kShift), std::nullopt},
      {"Ctrl alone", down(0x11, 0, cs::kLeftCtrl), std::nullopt},
      {"Alt alone", down(0x12, 0, cs::kLeftAlt), std::nullopt},
      {"left Windows key", down(0x5B, 0), std::nullopt},
      {"Caps Lock key", down(0x14, 0), std::nullopt},
      {"a key that types nothing", down(0xFF, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = console_key_event(c.record);
    ASSERT_EQ(got.has_value(), c.want.has_value())
        << (got ? kit::describe(*got) : std::string("none"));
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << kit::describe(*got) << " want " << kit::describe(*c.want);
    EXPECT_EQ(got->kind, kit::KeyKind::kPress);
  }
}

TEST(ConsoleKeys, ReleasesRepeatsTextAndSurrogatesInOrder) {
  struct Case {
    const char* name;
    std::vector<platform::ConsoleKey> records;
    std::string want;
  } cases[] = {
      {"a key going up is a release",
       {down('A', u'a'), platform::ConsoleKey{false, 1, 'A', 0, u'a', 0}},
       "Char('a') Char('a')(release)"},
      {"a repeat count is that many presses",
       {platform::ConsoleKey{true, 3, 0x28, 0, 0, 0}},
       "Down Down(repeat) Down(repeat)"},
      {"a bogus count is bounded", {platform::ConsoleKey{true, 0, 'J', 0, u'j', 0}}, "Char('j')"},
      {"text without a virtual key goes through the decoder",
       {down(0, u'é'), down(0, u'x')},
       "Char('é') Char('x')"},
      {"an escape sequence passed on as text is the key it names",
       {down(0, 0x1B), down(0, u'['), down(0, u'A')},
       "Up"},
      {"a bracketed paste passed on as text is a paste",
       {down(0, 0x1B), down(0, u'['), down(0, u'2'), down(0, u'0'), down(0, u'0'), down(0, u'~'),
        down(0, u'q'), down(0, 0x1B), down(0, u'['), down(0, u'2'), down(0, u'0'), down(0, u'1'),
        down(0, u'~')},
       "Paste(q)"},
      {"a key after text the decoder holds comes after it",
       {down(0, 0x1B), down('Q', u'q')},
       "Esc Char('q')"},
      {"a surrogate pair in two text records is one character",
       {down(0, 0xD83D), down(0, 0xDE00)},
       "Char('😀')"},
      {"a surrogate pair typed by one key", {down(0xE7, 0xD83D), down(0xE7, 0xDE00)}, "Char('😀')"},
      {"a lone low surrogate is dropped", {down(0, 0xDE00), down(0, u'z')}, "Char('z')"},
      {"text going up is nothing", {platform::ConsoleKey{false, 1, 0, 0, u'x', 0}}, ""},
      {"a key with no meaning (wine's for a sequence it does not know)",
       {down(0, 0), down('A', u'a')},
       "Char('a')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(translate(c.records)), c.want);
  }
}

}  // namespace
}  // namespace korvel::tui
