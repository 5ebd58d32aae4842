/*
 * Keeps the cancel flag in a shared State that holds weak links to child states. Cancelling sets
 * the flag and wakes waiters under the state's lock, then walks down the children; waiting and
 * arming test the same flag.
 */
#include "util/async/cancellation_token.h"

#include <algorithm>

namespace korvel::async {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<State>> children;
  {
    std::lock_guard lock(state_->m);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->waiters.wake_all();
    for (auto& weak : state_->children) {
      // The strong pointer keeps a child alive until its turn below; a child that is already gone
      // is skipped.
      if (auto c = weak.lock()) children.push_back(std::move(c));
    }
    state_->children.clear();
  }
  // Outside this token's lock: each child takes its own.
  for (auto& c : children) CancellationToken(std::move(c)).cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

namespace {
awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> s) {
  auto ready = [s] { return s->cancelled; };
  co_await detail::wait_until(s->m, s->waiters, ready);
}
}  // namespace

// Passes the state, not this, so the wait does not depend on the token object living on.
awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  // Held from the check to the push_back, so a concurrent cancel either finds the child in the
  // list or is seen here.
  std::lock_guard lock(state_->m);
  if (state_->cancelled) {
    c->cancelled = true;
  } else {
    auto& kids = state_->children;
    // Without this pruning, a long-lived parent would collect a dead entry for each short-lived
    // child.
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
               kids.end());
    kids.push_back(c);
  }
  return CancellationToken(std::move(c));
}

Registration CancellationToken::arm(const std::shared_ptr<Waker>& w) const {
  auto s = state_;
  return s->waiters.arm(s->m, w, [s] { return s->cancelled; });
}

}  // namespace korvel::async
