#include "tui/approval_reading.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/app_data.h"
// The app's events own overlays, destroyed in this file.
#include "tui/overlay.h"

namespace korvel::tui {

void ApprovalReading::select(const std::optional<std::string>& approval_id,
                             std::vector<TargetRows> targets) {
  if (approval_id != id_) {
    id_ = approval_id;
    seen_.assign(targets.size(), false);
    shown_since_.reset();
    room_ = 0;
  }
  seen_.resize(targets.size(), false);
  targets_ = std::move(targets);
}

void ApprovalReading::drawn(std::size_t first, std::size_t count, std::size_t room, Instant at) {
  room_ = room;
  if (count == 0) {
    shown_since_.reset();
    return;
  }
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].last >= first && targets_[i].last < first + count) seen_[i] = true;
  }
  if (!shown_since_) shown_since_ = at;
}

void ApprovalReading::not_drawn() { shown_since_.reset(); }

std::vector<std::size_t> ApprovalReading::unseen_ends() const {
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (!seen_[i]) ends.push_back(targets_[i].last);
  }
  return ends;
}

ReadingVerdict ApprovalReading::judge(const kit::KeyEvent& k, bool accepts, Instant at) {
  // Letters inside a terminal's reply or a paste are nobody's press: only a
  // key that came alone counts towards a repeat.
  if (!k.alone) return ReadingVerdict::kNotAlone;
  auto last = std::find_if(last_press_.begin(), last_press_.end(),
                           [&](const auto& p) { return p.first == k.ch; });
  const bool repeat = k.kind == kit::KeyKind::kRepeat ||
                      (last != last_press_.end() && at - last->second < kRepeatDistance);
  if (last == last_press_.end()) {
    last_press_.emplace_back(k.ch, at);
  } else {
    last->second = at;
  }
  if (repeat) return ReadingVerdict::kRepeat;
  if (k.after_drop) {
    // What came before it was a terminal's reply, not typing: the moment
    // starts again from this key.
    if (shown_since_) shown_since_ = at;
    return ReadingVerdict::kAfterDrop;
  }
  if (moved_without_key_) return ReadingVerdict::kMovedWithoutKey;
  if (room_ == 0) return ReadingVerdict::kNoRoom;
  if (!shown_since_ || at - *shown_since_ < kReadingMoment) return ReadingVerdict::kTooSoon;
  if (accepts && !unseen_ends().empty()) return ReadingVerdict::kShowEnd;
  return ReadingVerdict::kDecides;
}

std::string reading_notice(ReadingVerdict v, char32_t key) {
  const char letter = key < 0x80 ? static_cast<char>(key) : '?';
  switch (v) {
    case ReadingVerdict::kDecides:
      break;
    case ReadingVerdict::kNotAlone:
      return kKeyTypedWithAnother;
    case ReadingVerdict::kRepeat:
      return fmt::format("key ignored: it repeats the key before it; press {} again", letter);
    case ReadingVerdict::kAfterDrop:
      return fmt::format("key ignored: it came after a terminal reply was dropped; press {} again",
                         letter);
    case ReadingVerdict::kMovedWithoutKey:
      return "the request you were reading was answered elsewhere or ended: j/k to choose";
    case ReadingVerdict::kTooSoon:
      return fmt::format("key ignored: this request has only just been shown; press {} again",
                         letter);
    case ReadingVerdict::kNoRoom:
      return "the window is too small to show what this decides";
    case ReadingVerdict::kShowEnd:
      return fmt::format("its end is shown now: press {} again to accept{}", letter,
                         key == U'A' ? " for the session" : "");
  }
  return {};
}

}  // namespace korvel::tui
