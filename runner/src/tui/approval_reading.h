// When a key may decide an approval: the one rule, kept here so that every
// decision key goes through it. Each of its premises is a fact this class
// records as the Detail is drawn and keys come, never a guess from the layout:
//
// - a target a decision approves (the command, a folder, a path, an address)
//   is seen only once a frame drew its own last row (which is one of its rows,
//   so a box with no room for text sees nothing);
// - the approval was drawn selected, with rows of its detail, for
//   kReadingMoment before the key came, in every frame since;
// - presses of one key closer than kRepeatDistance to the one before (a held
//   key's repeat, a quick drum of taps) decide at most once;
// - a selection that moved without a key (the request read left the list)
//   takes no decision key until the user moves it;
// - after the input dropped a terminal's reply cut by a pause, the first key
//   that comes once it is quiet only starts the moment afresh.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tui/frame_requester.h"
#include "tui/kit/key.h"

namespace korvel::tui {

// How long a person needs to see that the selected request is the one they
// mean: well over a reaction, well under a reading.
inline constexpr std::chrono::milliseconds kReadingMoment{400};
// Key repeat comes every 33–100 ms once it starts, and a drum of taps at
// 250 ms is no reading either: presses closer than this are one press.
inline constexpr std::chrono::milliseconds kRepeatDistance{400};

// The rows of the Detail's text one target takes, `last` included.
struct TargetRows {
  std::size_t first = 0, last = 0;
};

enum class ReadingVerdict {
  kDecides,
  kNotAlone,         // came in one read with other input
  kRepeat,           // within kRepeatDistance of the same key before it
  kAfterDrop,        // the first key after a dropped reply
  kMovedWithoutKey,  // the request read left the list
  kTooSoon,          // not yet on screen for kReadingMoment
  kNoRoom,           // an accept, and the Detail has no row for text
  kShowEnd,          // an accept, and a target's end was never drawn
};

class ApprovalReading {
 public:
  // The selected request is now `approval_id`, its targets at `targets` (a
  // relayout of the same request keeps what was seen: it is the same text).
  void select(const std::optional<std::string>& approval_id, std::vector<TargetRows> targets);
  // The selection changed because the list did, not because of a key. Not
  // after this UI's own decision: that key chose to move on.
  void moved_without_key() { moved_without_key_ = true; }
  void moved_by_key() { moved_without_key_ = false; }
  void decided(const std::string& approval_id) { decided_ = approval_id; }
  bool decided_here(const std::string& approval_id) const { return decided_ == approval_id; }

  // A frame at `at` drew rows [first, first + count) of the selected
  // request's text in a box with `room` rows for text.
  void drawn(std::size_t first, std::size_t count, std::size_t room, Instant at);
  // A frame drew no detail of the selected request (another tab, no request).
  void not_drawn();

  // Whether key `k` at `at` decides the selected request; `accepts` for a or
  // A. Every decision key that came alone counts against kRepeatDistance,
  // deciding or not.
  ReadingVerdict judge(const kit::KeyEvent& k, bool accepts, Instant at);

  // The last rows of the targets whose end no frame drew, in order.
  std::vector<std::size_t> unseen_ends() const;

 private:
  std::optional<std::string> id_;
  std::vector<TargetRows> targets_;
  std::vector<bool> seen_;
  // Since when the request has been drawn with its detail, frame after frame.
  std::optional<Instant> shown_since_;
  std::size_t room_ = 0;
  bool moved_without_key_ = false;
  std::optional<std::string> decided_;
  // The last press of each decision key, deciding or not.
  std::vector<std::pair<char32_t, Instant>> last_press_;
};

// The line the Detail shows for a verdict that decided nothing; `key` is
// the letter pressed.
std::string reading_notice(ReadingVerdict v, char32_t key);

}  // namespace korvel::tui
