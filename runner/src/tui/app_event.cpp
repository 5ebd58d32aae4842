#include "tui/app_event.h"

#include "tui/overlay.h"

namespace korvel::tui {

bool AppEventQueue::post(AppEvent e) {
  // The wake-up is rung under the lock: the loop's wake handle ends with the
  // loop, right after close(), and a background task's post must not ring it
  // after that (close() waits for a ring under way). Ringing never blocks.
  std::lock_guard lock(m_);
  if (closed_) return false;
  q_.push_back(std::move(e));
  if (wake_) wake_();
  return true;
}

std::optional<AppEvent> AppEventQueue::try_take() {
  std::lock_guard lock(m_);
  if (q_.empty()) return std::nullopt;
  AppEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void AppEventQueue::close() {
  std::deque<AppEvent> dropped;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(q_);
  }
}

}  // namespace korvel::tui
