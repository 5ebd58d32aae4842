/*
 * Turns each read, whether bytes or console records, into queued events and judges whether its key
 * may decide something. Both routes go through one shared decoder, check whether the input is
 * still suspect after an earlier settle, queue through take and end in after_read, which notes
 * bursts and arms the next deadline. When that deadline passes without input, settle flushes the
 * decoder and may open a new suspect period. The suspect check must run before its flags are used,
 * because it clears them once the quiet has lasted.
 */
#include "tui/tui_input.h"

#include <utility>
#include <variant>

#include "tui/overloaded.h"

namespace korvel::tui {
namespace {

// The read gave exactly one key press or repeat (releases are never queued,
// so they do not count against it).
bool one_key(const std::vector<kit::InputEvent>& events) {
  std::size_t keys = 0;
  for (const kit::InputEvent& e : events) {
    const auto* k = std::get_if<kit::KeyEvent>(&e);
    // An event that is not a key, such as a focus change, disqualifies the whole batch.
    if (!k) return false;
    if (k->kind != kit::KeyKind::kRelease) ++keys;
  }
  return keys == 1;
}

// Relies on the mark the decoder put on the key, which take overwrites later. A read that gave no
// events yet is not alone.
bool marked_alone(const std::vector<kit::InputEvent>& events) {
  if (events.size() != 1) return false;
  const auto* k = std::get_if<kit::KeyEvent>(&events.front());
  return k && k->alone;
}

}  // namespace

void TuiInput::read(platform::TerminalInput& in, int out_fd, Instant now) {
  auto got = in.read();
  if (!got) {
    // Queued events and an armed deadline stay, so held bytes can still be settled.
    ended_ = true;
    return;
  }
  if (!got->records.empty()) take_records(got->records, out_fd, now);
  if (!got->bytes.empty()) feed(got->bytes, now);
}

bool TuiInput::suspect_at(Instant now) {
  if (!suspect_from_) return false;
  // After a settle at 0 ms, input at 400 ms is suspect and moves the start to 400; input at 900 ms
  // is 500 later and ends the period.
  if (now - *suspect_from_ >= kSettledQuiet) {
    suspect_from_.reset();
    if (suspect_drops_) after_drop_ = true;
    suspect_drops_ = false;
    suspect_lone_esc_ = false;
    return false;
  }
  suspect_from_ = now;
  return true;
}

bool TuiInput::suspect_after_settle(bool one_key_alone) {
  if (!suspect_lone_esc_) return true;
  if (one_key_alone) return false;
  suspect_lone_esc_ = false;
  return true;
}

void TuiInput::feed(std::string_view bytes, Instant now) {
  std::vector<kit::InputEvent> events = decoder_.feed(bytes);
  const bool alone = marked_alone(events);
  const bool suspect = suspect_at(now) && suspect_after_settle(alone);
  const bool lone = !suspect && alone;
  // After a burst at 0 ms, a key at 1 ms is not alone, but one at 40 ms is.
  take(std::move(events), lone && !(last_burst_ && now - *last_burst_ < kBurstGap), now,
       suspect && suspect_drops_);
  // Passes lone without the gap test, so a single key too close to a burst does not extend that
  // burst.
  after_read(now, lone);
}

void TuiInput::take_records(const std::vector<platform::ConsoleRecord>& records, int out_fd,
                            Instant now) {
  // A console hands over what was typed as records, one or more reads'
  // worth at a time: the batch is the read here.
  const bool fresh = !decoder_.has_pending() && !console_.holds_half_character();
  const bool suspect = suspect_at(now);
  (void)console_.take_presses();
  bool split = false;
  std::vector<kit::InputEvent> events;
  for (const platform::ConsoleRecord& r : records) {
    std::visit(Overloaded{
                   [&](const platform::ConsoleKey& k) { console_.feed(k, decoder_, events); },
                   [&](const platform::ConsoleResized&) {
                     // Queues what came before the resize first, to keep arrival order. Keys on
                     // either side of it are then not alone, even if the size cannot be read.
                     take(std::exchange(events, {}), false, now, suspect && suspect_drops_);
                     split = true;
                     if (auto size = platform::terminal_size(out_fd))
                       pending_.push_back(TuiResize{size->cols, size->rows});
                   },
                   [&](const platform::ConsoleFocus& f) {
                     if (f.gained) {
                       events.emplace_back(std::in_place_type<kit::FocusGained>);
                     } else {
                       events.emplace_back(std::in_place_type<kit::FocusLost>);
                     }
                   },
               },
               r);
  }
  // fresh was taken before the batch was fed, so a key that completes held input does not count.
  const bool alone =
      fresh && !split && console_.take_presses() == 1 && !decoder_.has_pending() && one_key(events);
  // Whether the batch is a dropped reply's rest was decided above, with the
  // resize records (a lone Esc drops nothing); after a lone Esc, the rule the
  // terminal's reads follow decides whether its one key is a key.
  const bool drop = suspect && suspect_drops_;
  const bool still_suspect = suspect && suspect_after_settle(alone);
  const bool lone = alone && !still_suspect;
  take(std::move(events), lone && !(last_burst_ && now - *last_burst_ < kBurstGap), now, drop);
  after_read(now, lone);
}

void TuiInput::settle() {
  // Times are taken from the deadline, not from when the loop got here, so a late call does not
  // shift the quiet that follows.
  const Instant at = settle_deadline_.value_or(Instant{});
  settle_deadline_.reset();
  // Read before the flush, which releases the input this wait belongs to.
  const auto wait = decoder_.settle_wait();
  const bool suspect = suspect_at(at);
  std::vector<kit::InputEvent> events = decoder_.flush();
  const bool lone = !suspect && marked_alone(events);
  const bool lone_esc = events.size() == 1 && !decoder_.dropped() &&
                        std::holds_alternative<kit::KeyEvent>(events.front()) &&
                        std::get<kit::KeyEvent>(events.front()).code == kit::KeyCode::kEsc;
  take(std::move(events), lone && !(last_burst_ && at - *last_burst_ < kBurstGap), at,
       suspect && suspect_drops_);
  if (!lone) last_burst_ = at;
  if (wait && *wait >= kit::kEscapeWait) {
    // A lone Esc gets the exception unless it settled within an earlier suspect period that was
    // dropping input or had no exception itself.
    suspect_lone_esc_ = lone_esc && !(suspect && (suspect_drops_ || !suspect_lone_esc_));
    suspect_drops_ = (suspect && suspect_drops_) || decoder_.dropped();
    suspect_from_ = at;
  }
}

void TuiInput::after_read(Instant now, bool lone_key) {
  if (!lone_key) last_burst_ = now;
  arm_settle(now);
}

void TuiInput::arm_settle(Instant now) {
  settle_deadline_.reset();
  if (auto wait = decoder_.settle_wait()) settle_deadline_ = now + *wait;
}

void TuiInput::take(std::vector<kit::InputEvent> events, bool alone, Instant now, bool drop) {
  if (drop) {
    // One notice per call, and none when the dropped input decoded to nothing.
    if (!events.empty()) pending_.push_back(TuiDropped{});
    return;
  }
  for (auto& e : events) {
    std::visit(Overloaded{
                   [&](kit::KeyEvent& k) {
                     if (k.kind == kit::KeyKind::kRelease) return;
                     k.alone = alone;
                     k.at = now;
                     // Only a key that may decide carries the mark away.
                     if (alone) k.after_drop = std::exchange(after_drop_, false);
                     pending_.push_back(TuiKey{k});
                   },
                   [&](kit::PasteEvent& p) { pending_.push_back(TuiPaste{std::move(p.text)}); },
                   [&](kit::FocusGained&) { pending_.push_back(TuiDraw{}); },
                   [&](kit::FocusLost&) {},
                   [&](kit::MouseEvent&) {},
               },
               e);
  }
}

}  // namespace korvel::tui
