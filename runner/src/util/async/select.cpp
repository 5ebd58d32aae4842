/*
 * Supplies the readiness checks for the branches that carry no value, the functions that build
 * them, and the random index behind select_fair. A select polls first and arms a waker only when
 * nothing was ready, so each poll() here is a plain look at its source.
 */
#include "util/async/select.h"

#include <random>

namespace korvel::async {

std::optional<Fired> NotifiedBranch::poll() {
  if (listener_.is_notified()) return Fired{};
  return std::nullopt;
}

NotifiedBranch notified(const Notify& n) { return NotifiedBranch(n.listen()); }
NotifiedBranch notified(NotifyListener l) { return NotifiedBranch(std::move(l)); }

std::optional<Fired> EventBranch::poll() {
  if (event_.is_set()) return Fired{};
  return std::nullopt;
}

EventBranch fired(const Event& e) { return EventBranch(e); }

std::optional<Fired> CancelledBranch::poll() {
  if (token_.is_cancelled()) return Fired{};
  return std::nullopt;
}

CancelledBranch cancelled(const CancellationToken& t) { return CancelledBranch(t); }

std::optional<Fired> DeadlineBranch::poll() {
  // The comparison is inclusive: a deadline equal to now() is due.
  if (deadline_ && clock_->now() >= *deadline_) return Fired{};
  return std::nullopt;
}

Registration DeadlineBranch::arm(const std::shared_ptr<Waker>& w, const executor& ex) {
  // Without a deadline poll() cannot succeed, so there is nothing to wake for.
  if (!deadline_) return {};
  return clock_->wake_at(*deadline_, w, ex);
}

DeadlineBranch until(std::optional<TimePoint> deadline, Clock& clock) {
  return DeadlineBranch(deadline, clock);
}

DeadlineBranch after(Duration d, Clock& clock) { return DeadlineBranch(clock.now() + d, clock); }

namespace detail {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Bounds are inclusive, and n must be at least 1: for 0, n - 1 wraps around.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace detail
}  // namespace korvel::async
