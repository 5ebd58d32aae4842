// The input side of the main loop: what the terminal sends (a Linux
// terminal's bytes, the Windows console's records) turned into the TuiEvents
// the loop handles, with the quiet-time rule that settles what is held back.
//
// A key counts as alone (KeyEvent::alone) only when it was the whole of one
// read with nothing held back before it, and the read before it, unless that
// too was one key alone, ended at least kBurstGap earlier: a paste without
// bracketing can end in a read of its own, and its last key must not decide
// either.
//
// What the decoder settles by a long quiet (an ESC taken as the Esc key, a
// string or sequence whose end never came, a paste that stayed open) may be
// a terminal's reply cut by a pause, whose rest is still on its way. Until
// the input has then been quiet for kSettledQuiet, no key is alone; and when
// what was settled was dropped (it was a reply), what comes in that time is
// that reply's rest and is dropped too (a TuiDropped says so), and the first
// key alone after that quiet is marked after_drop. A lone Esc is the one settle
// that is no sign of a reply by itself: after it, a key alone in its read is
// still a key (Esc, then 4, ↓, d at a person's pace); only a read with more
// than one key in it shows a reply's rest, and then the rule above holds.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/terminal.h"
#include "tui/console_keys.h"
#include "tui/frame_requester.h"
#include "tui/kit/input_decoder.h"
#include "tui/tui_event.h"

namespace korvel::tui {

inline constexpr std::chrono::milliseconds kBurstGap{30};
inline constexpr std::chrono::milliseconds kSettledQuiet{500};

class TuiInput {
 public:
  // Reads what the terminal has sent (without waiting); an error of the read
  // ends the input: keys stop, the loop goes on.
  void read(platform::TerminalInput& in, int out_fd, Instant now);
  // One read's bytes, or one read's console records (a resize record reads
  // the size of `out_fd`).
  void feed(std::string_view bytes, Instant now);
  void take_records(const std::vector<platform::ConsoleRecord>& records, int out_fd, Instant now);
  // When what is held back is settled unless more input comes first.
  std::optional<Instant> settle_deadline() const { return settle_deadline_; }
  // The input stayed quiet until the deadline: held bytes are settled.
  void settle();
  bool ended() const { return ended_; }
  // The events in arrival order, for the loop to take from the front.
  std::deque<TuiEvent>& pending() { return pending_; }

 private:
  // Queues one read's events; `alone` says whether its one key may decide,
  // `drop` that they are the rest of a reply and are not queued at all.
  void take(std::vector<kit::InputEvent> events, bool alone, Instant now, bool drop = false);
  void after_read(Instant now, bool lone_key);
  void arm_settle(Instant now);
  // Whether input at `now` comes within kSettledQuiet of a settle by a long
  // quiet (or of input that did): such input extends the time.
  bool suspect_at(Instant now);
  // For a read that came within that time: whether it is still suspect,
  // given whether it was one key alone. After a lone Esc, one key alone is
  // not; a read with more than one key in it ends that exception. The one
  // rule for the terminal's reads and the console's batches.
  bool suspect_after_settle(bool one_key_alone);

  kit::InputDecoder decoder_;
  ConsoleKeyTranslator console_;
  std::deque<TuiEvent> pending_;
  bool ended_ = false;
  std::optional<Instant> settle_deadline_;
  // The end of the last read that gave anything but one key alone.
  std::optional<Instant> last_burst_;
  // Since a settle by a long quiet: the last moment input came, and whether
  // what the settle took was dropped.
  std::optional<Instant> suspect_from_;
  bool suspect_drops_ = false;
  // The settle was a lone Esc and no read since held more than one key.
  bool suspect_lone_esc_ = false;
  // The quiet after a drop ended: the next key alone is marked after_drop.
  bool after_drop_ = false;
};

}  // namespace korvel::tui
