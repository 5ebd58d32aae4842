// Turns the bytes a terminal sends in raw mode into key, paste, focus and mouse
// events.
//
// Reads can split a sequence anywhere (inside a UTF-8 character, between ESC
// and "[", inside a paste marker), so whatever might still grow into a sequence
// is held back until more bytes arrive. A lone ESC is ambiguous: it is the Esc
// key, or the start of a sequence whose rest is still in flight. The owner
// waits briefly for more input and then calls flush(), which settles it as the
// key.
//
// Shifted printable characters come as the character alone ("Q", "?", "<"),
// without the Shift bit, and ESC [ Z is BackTab without modifiers: the key
// table matches modifiers exactly and stores these keys that way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/key.h"

namespace korvel::tui::kit {

class InputDecoder {
 public:
  // Decodes as much of the bytes seen so far as is complete.
  std::vector<InputEvent> feed(std::string_view bytes);
  // True when bytes are held back that could start a sequence (not during a
  // paste: a paste waits for its end marker).
  bool has_pending() const { return !in_paste_ && !pending_.empty(); }
  // Settles held-back bytes: a lone ESC is the Esc key, ESC with an incomplete
  // sequence is Alt with the next character, a cut UTF-8 character is U+FFFD.
  std::vector<InputEvent> flush();

 private:
  void decode(std::vector<InputEvent>& out, bool at_end);
  bool take_paste(std::vector<InputEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace korvel::tui::kit
