// The Windows console's input records turned into the events the terminal
// decoder gives for the same keys, so that the key table sees one kind of key
// whichever half read it.
//
// A record with a virtual-key code is a key: the named keys map to their
// codes with the modifiers held; a key that types a character is that
// character, shifted characters without Shift ("Q", "?", "<") and Shift+Tab as
// BackTab, as a terminal sends them; Control with a letter is that letter with
// Control (Ctrl+C is "c" with Control); Alt adds Alt. Right Alt with Control
// typing a printable character is AltGr, which types that character alone.
// Modifier keys pressed alone are no key. A key repeated by the keyboard
// comes as one record with a count: it is that many presses.
//
// A record that carries text without a virtual-key code (characters a console
// composes, or one that passes a terminal's bytes on) goes through the
// terminal decoder, so that escape sequences and bracketed pastes passed on
// that way decode as they do on Linux. A UTF-16 surrogate pair split over two
// records is joined.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/terminal.h"
#include "tui/kit/input_decoder.h"
#include "tui/kit/key.h"

namespace korvel::tui {

// The most presses one record's repeat count gives: a count is a keyboard's
// auto-repeat, and a bogus large one must not flood the loop.
inline constexpr unsigned kMaxRepeatPresses = 64;

class ConsoleKeyTranslator {
 public:
  // Appends the events of one key record. Text without a virtual key is fed
  // to `decoder`, whose events are appended too; a key that follows text the
  // decoder still holds settles that text first, so the order stays.
  void feed(const platform::ConsoleKey& key, kit::InputDecoder& decoder,
            std::vector<kit::InputEvent>& out);
  // How many key presses (a repeat count's each, a typed character each)
  // the records fed since the last call held; then counts afresh.
  std::size_t take_presses() { return std::exchange(presses_, 0); }
  // The first half of a surrogate pair waits for its second.
  bool holds_half_character() const { return high_surrogate_ != 0; }

 private:
  void feed_text(char32_t c, kit::InputDecoder& decoder, std::vector<kit::InputEvent>& out);
  char16_t high_surrogate_ = 0;
  std::size_t presses_ = 0;
};

// The key event of a record with a virtual-key code, kind press (or release
// for a key that went up); none for a modifier alone or a key with no
// meaning here.
std::optional<kit::KeyEvent> console_key_event(const platform::ConsoleKey& key);

}  // namespace korvel::tui
