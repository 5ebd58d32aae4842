// Frame requests and the rate limit between emitted frames.
//
// Nothing draws directly: whoever changes what the screen should show calls
// FrameRequester::schedule_frame. The main loop feeds the requests to its
// FrameScheduler, which merges them into one pending deadline kept at least
// kMinFrameGap after the last emitted frame, and draws when the deadline
// passes. So any number of requests between two frames costs one draw, and
// drawing is capped at about 120 frames a second.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::tui {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;
inline constexpr std::chrono::nanoseconds kMinFrameGap{8'333'000};

// The scheduler's state: the pending deadline and the last emission.
class FrameScheduler {
 public:
  // A request for a frame at `t`: never earlier than the gap after the last
  // frame allows, and merged with a pending deadline (the earlier wins).
  void request(Instant t);
  std::optional<Instant> deadline() const { return next_deadline_; }
  // True when a deadline is pending and `now` is at or past it; then the
  // deadline is cleared, `now` recorded as the last frame, and the caller
  // draws once.
  bool take_due(Instant now);

 private:
  std::optional<Instant> next_deadline_;
  std::optional<Instant> last_frame_;
};

// Where requests go: a queue of instants the loop drains, and a wake-up for
// the loop. Shared by every FrameRequester clone.
class FrameRequestQueue {
 public:
  FrameRequestQueue(Clock clock, std::function<void()> wake);
  void push();
  std::vector<Instant> take();
  // After close, requests are dropped; once it returns, `wake` is neither
  // running nor called again.
  void close();
  const Clock& clock() const { return clock_; }

 private:
  Clock clock_;
  std::function<void()> wake_;
  std::mutex m_;
  std::vector<Instant> pending_;
  bool closed_ = false;
};

// A cheap copyable handle; schedule_frame() may be called from any thread and
// never blocks.
class FrameRequester {
 public:
  FrameRequester() = default;
  explicit FrameRequester(std::shared_ptr<FrameRequestQueue> q) : q_(std::move(q)) {}
  void schedule_frame() const {
    if (q_) q_->push();
  }
  // The loop's clock.
  Instant now() const { return q_ ? q_->clock()() : std::chrono::steady_clock::now(); }

 private:
  std::shared_ptr<FrameRequestQueue> q_;
};

}  // namespace korvel::tui
