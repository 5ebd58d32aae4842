// Watch cell: one current value with a change version; any number of receivers
// wait for the next change.
//
//   auto [tx, rx] = async::watch<std::uint64_t>(0);
//   tx.send_modify([](auto& v) { ++v; });       // store + wake every waiter
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// - The cell's version starts at 0 and grows by one with every store. Each
//   receiver remembers the version it has seen; changed() completes when the cell's
//   version differs from it (at once when a change is already unseen), and marks it
//   seen. A receiver made by subscribe() or copied has seen the current version.
// - Senders are copyable; when the last one is dropped the cell is closed: changed()
//   yields false once no unseen change is left. Values stay readable.
// - A reader always sees a whole value (stores replace it under the cell's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/async/waker.h"

namespace korvel::async {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;                    // guarded by m
  std::uint64_t version = 0;  // guarded by m
  std::size_t senders = 1;    // guarded by m
  std::size_t receivers = 1;  // guarded by m
  WaitList waiters;           // guarded by m
};
}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
  }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Stores `value` only while at least one receiver exists; false (nothing
  // stored) when none does.
  bool send(T value) const {
    std::lock_guard lock(state_->m);
    if (state_->receivers == 0) return false;
    std::swap(state_->value, value);
    bump();
    return true;
  }
  // Stores `value` whether or not anyone receives; returns the previous value.
  T send_replace(T value) const {
    std::lock_guard lock(state_->m);
    std::swap(state_->value, value);
    bump();
    return value;
  }
  // Changes the value in place (under the cell's lock; keep `f` short, never wait
  // in it) and counts it as a change.
  void send_modify(const std::function<void(T&)>& f) const {
    std::lock_guard lock(state_->m);
    f(state_->value);
    bump();
  }
  // Like send_modify, but counts a change only when `f` returns true.
  bool send_if_modified(const std::function<bool(T&)>& f) const {
    std::lock_guard lock(state_->m);
    if (!f(state_->value)) return false;
    bump();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->m);
    return state_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->m);
    return state_->receivers;
  }
  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void bump() const {  // under the lock
    ++state_->version;
    state_->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    --state_->receivers;
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->m);
    seen_ = state_->version;
    return state_->value;
  }
  // True when the cell changed since this receiver last looked.
  bool has_changed() const {
    std::lock_guard lock(state_->m);
    return state_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lock(state_->m);
    seen_ = state_->version;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->m);
    return state_->version;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->senders == 0;
  }

  // Waits for a change not yet seen and marks it seen: true. False when every
  // sender is gone and no unseen change is left. Cancellable (nothing marked).
  awaitable<bool> changed() {
    auto s = state_;
    for (;;) {
      if (auto r = poll_changed()) co_return *r;
      auto ready = [this, s] { return s->version != seen_ || s->senders == 0; };
      co_await detail::wait_until(s->m, s->waiters, ready);
    }
  }

  // Waits until `pred(value)` holds (checking the current value first) and
  // returns that value, marked seen; empty when the cell closed first.
  awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->m);
        seen_ = state_->version;
        if (pred(state_->value)) co_return state_->value;
        if (state_->senders == 0) co_return std::nullopt;
      }
      if (!co_await changed()) {
        std::lock_guard lock(state_->m);
        if (pred(state_->value)) co_return state_->value;
        co_return std::nullopt;
      }
    }
  }

  // Non-blocking changed(): empty when nothing is new yet; true when a change was
  // taken (marked seen); false when closed.
  std::optional<bool> poll_changed() {
    std::lock_guard lock(state_->m);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->senders == 0) return false;
    return std::nullopt;
  }
  // Wakes `w` on an unseen change or on close (select support).
  Registration arm(const std::shared_ptr<Waker>& w) {
    auto s = state_;
    auto seen = seen_;
    return s->waiters.arm(s->m, w, [s, seen] { return s->version != seen || s->senders == 0; });
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->m);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

// A cell holding `initial` (version 0) with one sender and one receiver.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace korvel::async
