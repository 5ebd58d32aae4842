// The engine's answer to curl's timer callback: one steady timer on the strand.
#include "platform/http/engine.h"

namespace korvel::platform::http::detail {

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  try {
    self->set_timer(timeout_ms);
  } catch (...) {
    return -1;
  }
  return 0;
}

// Each call replaces the timeout curl asked for before.
void Engine::set_timer(long timeout_ms) {
  timeout_now_ = false;
  deadline_.reset();
  if (timeout_ms < 0) return;  // no timeout pending: a wait in flight finds nothing to do
  if (timeout_ms == 0) {
    // curl must not be re-entered from its own callback: drain() calls it once
    // the curl call we are inside has returned.
    timeout_now_ = true;
    return;
  }
  const TimePoint when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline_ = when;
  // Cancelling a wait queues its handler on the strand: leave one that fires
  // no later than this; it re-arms for the rest.
  if (timer_expiry_ && *timer_expiry_ <= when) return;
  arm_timer(when);
}

void Engine::arm_timer(TimePoint when) {
  timer_expiry_ = when;
  const std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<Engine> weak = weak_from_this();
  timer_.expires_at(when);  // a wait still in flight ends aborted (or stale, below)
  timer_.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->timer_generation_ != generation) return;
    self->on_timer_fired();
  });
}

void Engine::on_timer_fired() {
  timer_expiry_.reset();
  if (stopped_ || !deadline_) return;
  if (*deadline_ > std::chrono::steady_clock::now()) {
    arm_timer(*deadline_);
    return;
  }
  deadline_.reset();
  in_event_ = true;
  try {
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  } catch (...) {
    resume_ready(false);
    throw;
  }
  resume_ready(true);
}

}  // namespace korvel::platform::http::detail
