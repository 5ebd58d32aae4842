// Turns the bytes a terminal sends in raw mode into key, paste, focus and mouse
// events.
//
// Reads can split a sequence anywhere (inside a UTF-8 character, between ESC
// and "[", inside a paste marker), so whatever might still grow into a sequence
// is held back until more bytes arrive. A lone ESC is ambiguous: it is the Esc
// key, or the start of a sequence whose rest is still in flight. A terminal
// (or a multiplexer, or a slow link between them) can pause inside one reply,
// so an ESC is the start of a sequence for as long as kEscapeWait: the owner
// waits that long for more input and then calls flush(), which settles a lone
// ESC as the key and drops a sequence that never ended, whole (its rest, read
// as keys, would switch tabs and answer approvals).
//
// A key is marked `alone` when it was the whole of one feed() with nothing
// held back before it (or, settled by flush(), the whole of the last feed):
// see KeyEvent::alone for what only such a key may do.
//
// A bracketed paste is text whatever it holds: its bytes never become keys.
// Pasted text can itself hold the end marker (a crafted clipboard), and a
// long paste arrives over many reads, so the marker that ends a paste is the
// one that is the last byte received and after which the input stays quiet
// for settle_wait(); a marker followed by more bytes is part of the text.
// Bytes after a paste that arrive in the same burst are taken into the paste.
// A paste that stays open with no end marker in sight ends, as text, after a
// longer quiet time, so that a user who typed during a paste is not locked
// out. A paste keeps at most kMaxPasteBytes; the rest is swallowed.
//
// Strings the terminal sends (OSC, DCS, SOS, PM, APC: replies to queries,
// this program's or another's) are read to their end and dropped whole; not
// a byte of them is a key. Their bodies are never kept, so one of any length
// holds at most one byte here (an ESC that may begin its terminator). A
// string whose end does not come is dropped once the input is quiet for
// kOpenStringWait; its length never ends it, since the rest of a long reply
// (a clipboard's contents) would then be read as keys.
//
// Keys of the keyboard-enhancement protocol (CSI code ; modifiers u) are the
// keys they name, and its release events are marked as such.
//
// Shifted printable characters come as the character alone ("Q", "?", "<"),
// without the Shift bit, and ESC [ Z is BackTab without modifiers: the key
// table matches modifiers exactly and stores these keys that way.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/key.h"

namespace korvel::tui::kit {

// The longest paste kept; a text field of the UI needs far less.
inline constexpr std::size_t kMaxPasteBytes = 64 * 1024;
// How long the input must stay quiet before held bytes are settled: a cut
// UTF-8 character or a paste end marker briefly, an ESC or a sequence it
// began long enough for a reply that pauses inside, an open paste without
// its end longer still.
inline constexpr std::chrono::milliseconds kSequenceWait{30};
inline constexpr std::chrono::milliseconds kEscapeWait{300};
inline constexpr std::chrono::milliseconds kOpenPasteWait{1000};
// A terminal writes a reply in one go; a pause this long inside one means its
// end was lost.
inline constexpr std::chrono::milliseconds kOpenStringWait{1000};

class InputDecoder {
 public:
  // Decodes as much of the bytes seen so far as is complete.
  std::vector<InputEvent> feed(std::string_view bytes);
  // True when bytes are held back (a possible sequence, or an open paste).
  bool has_pending() const { return in_paste_ || in_string_ || !pending_.empty(); }
  // How long the input must stay quiet before flush() settles what is held;
  // none when nothing is.
  std::optional<std::chrono::milliseconds> settle_wait() const;
  // Called once the input was quiet for settle_wait(). Settles held-back
  // bytes: a lone ESC is the Esc key, ESC with an incomplete sequence is
  // dropped, a cut UTF-8 character is U+FFFD, a paste ends (as text) with
  // what it holds.
  std::vector<InputEvent> flush();
  // The last feed() or flush() used bytes that gave no event: a string, a
  // sequence that is no key, one that never ended.
  bool dropped() const { return dropped_; }

 private:
  void decode(std::vector<InputEvent>& out, bool at_end);
  // Marks the one key of `out` alone when it is all that `fresh` input gave.
  void mark_alone(std::vector<InputEvent>& out, bool fresh) const;
  void take_paste(std::vector<InputEvent>& out);
  void end_paste(std::vector<InputEvent>& out);
  void keep_pasted(std::string_view bytes);
  // Drops the string's bytes from `at`; the position after what it used.
  std::size_t skip_string(std::size_t at);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
  bool in_string_ = false;
  bool string_is_osc_ = false;
  // Since the last feed() or flush() began, bytes were used that gave no
  // event (a string, a sequence that is no key, a paste).
  bool dropped_ = false;
  // What is held back is the whole of the last feed(), which found nothing
  // held before it.
  bool held_alone_ = false;
};

}  // namespace korvel::tui::kit
