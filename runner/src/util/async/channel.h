// Multi-producer, single-consumer channels: bounded (a send waits for room) and
// unbounded.
//
//   auto [tx, rx] = async::channel<MailboxEntry>(64);
//   if (!co_await tx.send(entry)) ...     // receiver gone (or channel closed)
//   while (auto e = co_await rx.recv()) ... // empty: closed and drained
//
// - Senders are copyable; the channel closes when the last sender is dropped or
//   the receiver calls close(). Closing never drops queued items: the receiver
//   drains them, then recv() yields empty.
// - Once the receiver is gone (dropped) or has closed the channel, every send fails
//   and senders waiting for room are woken with failure. Dropping the receiver
//   destroys the items still queued.
// - recv() is cancellation-safe: a receive that is cancelled (a losing select
//   branch, a timeout, task cancellation) never takes an item; the item stays for
//   the next receive. A cancelled send enqueues nothing.
// - One receiver: do not call recv() concurrently from two tasks.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/async/oneshot.h"
#include "util/async/waker.h"

namespace korvel::async {

enum class SendStatus { sent, full, closed };

template <typename T>
class Sender;
template <typename T>
class UnboundedSender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;  // 0: unbounded
  std::mutex m;
  // guarded by m. A list, not a deque: an empty deque already holds a block
  // of its own, and a daemon keeps channels that are empty nearly always.
  std::list<T> queue;
  std::size_t senders = 1;     // guarded by m
  bool receiver_alive = true;  // guarded by m
  bool closed = false;         // guarded by m; receiver closed it
  std::string end_note;        // guarded by m; why a sender stopped, when it said
  WaitList recv_waiters;       // guarded by m
  WaitList send_waiters;       // guarded by m

  bool recv_ready() const { return !queue.empty() || senders == 0 || closed; }
  bool send_blocked() const {
    return capacity != 0 && queue.size() >= capacity && receiver_alive && !closed;
  }
  bool accepting() const { return receiver_alive && !closed; }
};

// Shared sender bookkeeping of Sender/UnboundedSender.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    if (--state_->senders == 0) state_->recv_waiters.wake_all();
  }

  // True once the receiver is gone or has closed the channel.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return !state_->accepting();
  }

  // Says why this sender stops sending (a reader that gave up on its input),
  // for the receiver to tell an ending from a plain end of the input. Said
  // before the last sender goes, it is there once the receiver sees the end.
  void note_end(std::string why) const {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->end_note = std::move(why);
  }

  // Non-blocking send. Moves from `value` only when it returns `sent`.
  SendStatus try_send(T& value) const {
    if (!state_) return SendStatus::closed;
    std::lock_guard lock(state_->m);
    if (!state_->accepting()) return SendStatus::closed;
    if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return SendStatus::full;
    state_->queue.push_back(std::move(value));
    state_->recv_waiters.wake_all();
    return SendStatus::sent;
  }
  SendStatus try_send(T&& value) const { return try_send(value); }

 protected:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<ChannelState<T>> state_;
};
}  // namespace detail

template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  Sender() = default;

  // Waits for room, then queues the value. False when the receiver is gone or the
  // channel was closed (the value is dropped). Cancellable: a cancelled send queues
  // nothing.
  awaitable<bool> send(T value) const;

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  UnboundedSender() = default;

  // Queues the value at once; false when the receiver is gone or the channel was
  // closed (the value is dropped).
  bool send(T value) const { return this->try_send(value) == SendStatus::sent; }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

// The receiving end of either kind of channel.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Waits for the next item; empty once the channel is closed and drained.
  // Cancellation-safe (see above).
  awaitable<std::optional<T>> recv();
  TryRecv<T> try_recv();
  // Refuses further sends (waiting senders fail); queued items stay receivable.
  void close();
  std::size_t size() const;
  bool valid() const { return state_ != nullptr; }
  // What a sender noted of its end (see note_end), taken once; empty when
  // none did.
  std::string take_end_note() {
    if (!state_) return {};
    std::lock_guard lock(state_->m);
    return std::exchange(state_->end_note, std::string());
  }
  // Wakes `w` once an item is there or the channel is closed (select support).
  Registration arm(const std::shared_ptr<Waker>& w);

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void drop();
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel with room for `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Implementation.

template <typename T>
awaitable<bool> Sender<T>::send(T value) const {
  auto s = this->state_;
  if (!s) co_return false;
  for (;;) {
    {
      std::lock_guard lock(s->m);
      if (!s->accepting()) co_return false;
      if (s->queue.size() < s->capacity) {
        s->queue.push_back(std::move(value));
        s->recv_waiters.wake_all();
        co_return true;
      }
    }
    // Every waiting sender is woken when room appears; the ones that lose the race
    // for it wait again, so a sender cancelled after its wake never strands room.
    auto ready = [s] { return !s->send_blocked(); };
    co_await detail::wait_until(s->m, s->send_waiters, ready);
  }
}

template <typename T>
awaitable<std::optional<T>> Receiver<T>::recv() {
  for (;;) {
    auto r = try_recv();
    if (r.status == RecvStatus::ok) co_return std::move(r.value);
    if (r.status == RecvStatus::closed) co_return std::nullopt;
    auto s = state_;
    auto ready = [s] { return s->recv_ready(); };
    co_await detail::wait_until(s->m, s->recv_waiters, ready);
  }
}

template <typename T>
TryRecv<T> Receiver<T>::try_recv() {
  TryRecv<T> r;
  if (!state_) {
    r.status = RecvStatus::closed;
    return r;
  }
  std::lock_guard lock(state_->m);
  if (!state_->queue.empty()) {
    r.status = RecvStatus::ok;
    r.value.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->send_waiters.wake_all();
  } else if (state_->senders == 0 || state_->closed) {
    r.status = RecvStatus::closed;
  }
  return r;
}

template <typename T>
void Receiver<T>::close() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->closed = true;
  state_->send_waiters.wake_all();
  state_->recv_waiters.wake_all();
}

template <typename T>
std::size_t Receiver<T>::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->queue.size();
}

template <typename T>
Registration Receiver<T>::arm(const std::shared_ptr<Waker>& w) {
  if (!state_) {
    w->wake();
    return {};
  }
  auto s = state_;
  return s->recv_waiters.arm(s->m, w, [s] { return s->recv_ready(); });
}

template <typename T>
void Receiver<T>::drop() {
  auto s = std::exchange(state_, nullptr);
  if (!s) return;
  std::list<T> discarded;  // destroyed outside the lock
  std::lock_guard lock(s->m);
  s->receiver_alive = false;
  discarded.swap(s->queue);
  s->send_waiters.wake_all();
}

}  // namespace korvel::async
