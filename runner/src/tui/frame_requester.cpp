/*
 * Threads that want a redraw push timestamps into the mutex-guarded FrameRequestQueue, while
 * FrameScheduler takes no lock and so belongs to the single loop that passes those instants to
 * request() and draws when take_due() agrees.
 */
#include "tui/frame_requester.h"

#include <utility>

namespace korvel::tui {

void FrameScheduler::request(Instant t) {
  // After a frame at 0 ms, a request at 1 ms is moved to 8.333 ms.
  if (last_frame_) t = std::max(t, *last_frame_ + kMinFrameGap);
  next_deadline_ = next_deadline_ ? std::min(*next_deadline_, t) : t;
}

bool FrameScheduler::take_due(Instant now) {
  if (!next_deadline_ || now < *next_deadline_) return false;
  next_deadline_.reset();
  last_frame_ = now;
  return true;
}

FrameRequestQueue::FrameRequestQueue(Clock clock, std::function<void()> wake)
    : clock_(std::move(clock)), wake_(std::move(wake)) {}

void FrameRequestQueue::push() {
  // Under the lock, as AppEventQueue::post rings it: not after close().
  std::lock_guard lock(m_);
  if (closed_) return;
  pending_.push_back(clock_());
  // The mutex is not recursive, so wake_ must not call back into this queue.
  if (wake_) wake_();
}

std::vector<Instant> FrameRequestQueue::take() {
  std::lock_guard lock(m_);
  return std::exchange(pending_, {});
}

void FrameRequestQueue::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  pending_.clear();
}

}  // namespace korvel::tui
