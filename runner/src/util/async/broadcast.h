// Broadcast: every receiver gets every value sent after it subscribed, within a
// capacity; a receiver that falls behind by more than the capacity is told how
// many values it missed, then goes on with the oldest one still kept.
//
//   auto [tx, rx] = async::broadcast<Event>(16);
//   tx.send(ev);                      // number of receivers that will see it
//   auto r = co_await rx.recv();
//   if (r.is_value()) ... else if (r.is_lagged()) r.missed() ... else /* closed */
//
// Senders are copyable; when the last is dropped (or close() is called) the
// broadcast is closed: receivers drain what they have not seen yet, then get
// closed. Receivers are copyable (a copy continues from the same position) and
// cancellation-safe (a cancelled recv consumes nothing). T must be copyable.
// Default-constructed ends belong to no broadcast: a sender reaches no one, a
// receiver (also what such a sender's subscribe() gives) sees closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/async/waker.h"

namespace korvel::async {

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

// One receive from a broadcast: a value, a lag report, or closed.
template <typename T>
class BroadcastRecv {
 public:
  static BroadcastRecv of(T v) { return BroadcastRecv(std::move(v), 0, false); }
  static BroadcastRecv lagged(std::uint64_t missed) {
    return BroadcastRecv(std::nullopt, missed, false);
  }
  static BroadcastRecv closed() { return BroadcastRecv(std::nullopt, 0, true); }

  bool is_value() const { return value_.has_value(); }
  bool is_lagged() const { return missed_ != 0; }
  bool is_closed() const { return closed_; }
  // Number of values skipped (lag reports only).
  std::uint64_t missed() const { return missed_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  BroadcastRecv(std::optional<T> v, std::uint64_t missed, bool closed)
      : value_(std::move(v)), missed_(missed), closed_(closed) {}
  std::optional<T> value_;
  std::uint64_t missed_;
  bool closed_;
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex m;
  // guarded by m; values first_seq .. next_seq-1. Made with the first value
  // sent: an empty deque already holds a block, and most broadcasts of an idle
  // daemon (one per runner's approvals) never carry one.
  std::optional<std::deque<T>> ring;
  std::uint64_t first_seq = 0;  // guarded by m
  std::uint64_t next_seq = 0;   // guarded by m
  std::size_t senders = 1;      // guarded by m
  std::size_t receivers = 1;    // guarded by m
  bool closed = false;          // guarded by m
  WaitList waiters;             // guarded by m
};
}  // namespace detail

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters.wake_all();
    }
  }

  // Sends to every current receiver; returns how many there are (0: nobody, and
  // the value is dropped; also 0 once closed).
  std::size_t send(T value) const {
    if (!state_) return 0;
    std::optional<T> evicted;  // destroyed outside the lock
    std::lock_guard lock(state_->m);
    if (state_->closed || state_->receivers == 0) return 0;
    if (!state_->ring) state_->ring.emplace();
    state_->ring->push_back(std::move(value));
    ++state_->next_seq;
    if (state_->ring->size() > state_->capacity) {
      evicted.emplace(std::move(state_->ring->front()));
      state_->ring->pop_front();
      ++state_->first_seq;
    }
    state_->waiters.wake_all();
    return state_->receivers;
  }
  // Closes for every sender; receivers drain, then see closed.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->m);
    return state_->receivers;
  }
  // A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_), next_(o.next_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->receivers;
    }
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    --state_->receivers;
  }

  // The next value; or a lag report (after which the receiver continues with the
  // oldest value kept); or closed once everything is drained. Cancellation-safe.
  awaitable<BroadcastRecv<T>> recv() {
    auto s = state_;
    if (!s) co_return BroadcastRecv<T>::closed();
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      auto ready = [this, s] { return ready_locked(); };
      co_await detail::wait_until(s->m, s->waiters, ready);
    }
  }
  // Empty when nothing is new yet.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!state_) return BroadcastRecv<T>::closed();
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    if (next_ < s.first_seq) {
      auto missed = s.first_seq - next_;
      next_ = s.first_seq;
      return BroadcastRecv<T>::lagged(missed);
    }
    if (next_ < s.next_seq) {
      T v = (*s.ring)[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return BroadcastRecv<T>::of(std::move(v));
    }
    if (s.closed) return BroadcastRecv<T>::closed();
    return std::nullopt;
  }
  // Wakes `w` when try_recv() would yield something (select support).
  Registration arm(const std::shared_ptr<Waker>& w) {
    auto s = state_;
    if (!s) {
      w->wake();  // closed: try_recv has something at once
      return {};
    }
    return s->waiters.arm(s->m, w, [this] { return ready_locked(); });
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}
  bool ready_locked() const { return next_ != state_->next_seq || state_->closed; }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->m);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

// A broadcast keeping the last `capacity` (at least 1) values.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace korvel::async
