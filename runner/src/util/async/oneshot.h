// Oneshot: one value from one sender to one receiver, with detection of a sender
// dropped without sending.
//
//   auto [tx, rx] = async::oneshot<Reply>();
//   tx.send(reply);                       // false when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();  // empty: sender dropped unsent
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/async/waker.h"

namespace korvel::async {

enum class RecvStatus { ok, empty, closed };

// Result of a non-blocking receive: a value (ok), nothing yet (empty), or never
// anything more (closed).
template <typename T>
struct TryRecv {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> value;
};

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;      // guarded by m
  bool sender_alive = true;    // guarded by m
  bool receiver_alive = true;  // guarded by m
  bool taken = false;          // guarded by m
  WaitList waiters;            // guarded by m
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false (value dropped) when the receiver is gone or a value
  // was already sent. The sender is spent either way.
  bool send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return false;
    std::lock_guard lock(s->m);
    s->sender_alive = false;
    if (!s->receiver_alive) return false;
    s->value.emplace(std::move(value));
    s->waiters.wake_all();
    return true;
  }
  // True while the receiver exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->m);
    return state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::lock_guard lock(s->m);
    s->sender_alive = false;
    s->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the value. Empty when the sender was dropped without sending (or the
  // value was already taken). Cancellable: a cancelled recv leaves the value in
  // place for the next recv.
  awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r.status == RecvStatus::ok) co_return std::move(r.value);
      if (r.status == RecvStatus::closed) co_return std::nullopt;
      auto s = state_;
      auto ready = [s] { return s->value.has_value() || !s->sender_alive; };
      co_await detail::wait_until(s->m, s->waiters, ready);
    }
  }

  TryRecv<T> try_recv() {
    TryRecv<T> r;
    if (!state_) {
      r.status = RecvStatus::closed;
      return r;
    }
    std::lock_guard lock(state_->m);
    if (state_->value) {
      r.status = RecvStatus::ok;
      r.value = std::move(state_->value);
      state_->value.reset();
      state_->taken = true;
    } else if (!state_->sender_alive || state_->taken) {
      r.status = RecvStatus::closed;
    }
    return r;
  }

  // Wakes `w` once a value is there or the sender is gone (select support).
  Registration arm(const std::shared_ptr<Waker>& w) {
    if (!state_) {
      w->wake();
      return {};
    }
    auto s = state_;
    return s->waiters.arm(s->m, w, [s] { return s->value.has_value() || !s->sender_alive; });
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::optional<T> discarded;  // destroyed outside the lock
    std::lock_guard lock(s->m);
    s->receiver_alive = false;
    discarded = std::move(s->value);
    s->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace korvel::async
