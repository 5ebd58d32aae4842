#include "util/async/notify.h"

namespace korvel::async {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_waiters() const {
  std::lock_guard lock(state_->m);
  ++state_->generation;
  state_->waiters.wake_all();
}

awaitable<void> Notify::wait() const {
  // The listener is made when the wait starts running, i.e. at the co_await.
  auto l = listen();
  co_await l.wait();
}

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

awaitable<void> NotifyListener::wait() const {
  auto s = state_;
  auto gen = gen_;
  co_await detail::wait_until(s->m, s->waiters, [s, gen] { return s->generation != gen; });
}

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

awaitable<void> Event::wait() const {
  auto s = state_;
  co_await detail::wait_until(s->m, s->waiters, [s] { return s->set; });
}

Registration Event::arm(const std::shared_ptr<Waker>& w) const {
  auto s = state_;
  return s->waiters.arm(s->m, w, [s] { return s->set; });
}

}  // namespace korvel::async
