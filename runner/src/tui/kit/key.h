// Keys and the other input events the decoder turns terminal bytes into.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace korvel::tui::kit {

enum class KeyCode : std::uint8_t {
  kChar,  // `ch` holds the character
  kBackspace,
  kEnter,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kTab,
  kBackTab,
  kDelete,
  kInsert,
  kF,  // `number` holds 1..20
  kEsc,
};

// Bits of KeyEvent::modifiers.
namespace mods {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kControl = 4;
// Super, Hyper or Meta, which only the keyboard-enhancement protocol and
// xterm's modifier parameter report. No binding has it, so a key held with
// one matches none: Super+q must not quit.
inline constexpr std::uint8_t kMeta = 8;
}  // namespace mods

// Terminals without the keyboard-enhancement protocol report presses only.
enum class KeyKind : std::uint8_t { kPress, kRepeat, kRelease };

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  char32_t ch = 0;
  std::uint8_t number = 0;
  std::uint8_t modifiers = mods::kNone;
  KeyKind kind = KeyKind::kPress;
  // The key was the whole of one read of the terminal, with nothing held
  // back before it: what a person pressing it gives. A key that came with
  // others (a paste without bracketing, typing faster than the reads, the
  // rest of a reply cut in pieces) never decides anything: it never answers
  // an approval or a question, and never starts, stops or saves.
  bool alone = false;
  // The first key once the input was quiet after it dropped a terminal's
  // reply cut by a pause: it may be that reply's last piece.
  bool after_drop = false;
  // When it was read.
  std::chrono::steady_clock::time_point at{};

  // Which key it is; how it arrived (kind, alone) is not compared.
  bool operator==(const KeyEvent& o) const {
    return code == o.code && ch == o.ch && number == o.number && modifiers == o.modifiers;
  }
};

inline KeyEvent char_key(char32_t c, std::uint8_t modifiers = mods::kNone) {
  return KeyEvent{KeyCode::kChar, c, 0, modifiers};
}
inline KeyEvent code_key(KeyCode code, std::uint8_t modifiers = mods::kNone) {
  return KeyEvent{code, 0, 0, modifiers};
}

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};
struct FocusGained {
  bool operator==(const FocusGained&) const = default;
};
struct FocusLost {
  bool operator==(const FocusLost&) const = default;
};
// Any mouse report; nothing in the UI uses the mouse, so only its arrival is kept.
struct MouseEvent {
  bool operator==(const MouseEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent, FocusGained, FocusLost, MouseEvent>;

// "Ctrl+Alt+Left", "Char('q')", "F(5)": for test failure messages and logs.
std::string describe(const KeyEvent& key);

}  // namespace korvel::tui::kit
