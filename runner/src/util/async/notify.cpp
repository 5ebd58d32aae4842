#include "util/async/notify.h"

namespace korvel::async {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_waiters() const {
  std::lock_guard lock(state_->m);
  ++state_->generation;
  state_->waiters.wake_all();
}

namespace {
// Coroutines over the shared state, so that a wait never depends on the handle
// it was started from (a temporary or a moved-from handle is fine).
awaitable<void> wait_notify(std::shared_ptr<Notify::State> s) {
  std::uint64_t gen;
  {
    // The wait listens from when it starts running, i.e. at the co_await.
    std::lock_guard lock(s->m);
    gen = s->generation;
  }
  auto ready = [s, gen] { return s->generation != gen; };
  co_await detail::wait_until(s->m, s->waiters, ready);
}

awaitable<void> wait_generation(std::shared_ptr<Notify::State> s, std::uint64_t gen) {
  auto ready = [s, gen] { return s->generation != gen; };
  co_await detail::wait_until(s->m, s->waiters, ready);
}

awaitable<void> wait_event(std::shared_ptr<Event::State> s) {
  auto ready = [s] { return s->set; };
  co_await detail::wait_until(s->m, s->waiters, ready);
}
}  // namespace

awaitable<void> Notify::wait() const { return wait_notify(state_); }

NotifyListener Notify::listen() const {
  std::lock_guard lock(state_->m);
  return NotifyListener(state_, state_->generation);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->m);
  return state_->waiters.size();
}

bool NotifyListener::is_notified() const {
  std::lock_guard lock(state_->m);
  return state_->generation != gen_;
}

awaitable<void> NotifyListener::wait() const { return wait_generation(state_, gen_); }

Registration NotifyListener::arm(const std::shared_ptr<Waker>& w) const {
  auto s = state_;
  auto gen = gen_;
  return s->waiters.arm(s->m, w, [s, gen] { return s->generation != gen; });
}

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() const {
  std::lock_guard lock(state_->m);
  if (state_->set) return;
  state_->set = true;
  state_->waiters.wake_all();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->m);
  return state_->set;
}

awaitable<void> Event::wait() const { return wait_event(state_); }

Registration Event::arm(const std::shared_ptr<Waker>& w) const {
  auto s = state_;
  return s->waiters.arm(s->m, w, [s] { return s->set; });
}

}  // namespace korvel::async
