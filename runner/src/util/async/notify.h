// Notify (wakes only the tasks waiting at that moment) and Event (a notify-once
// that remembers its firing).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "util/async/waker.h"

namespace korvel::async {

class NotifyListener;

// A waitable with no value. notify_waiters() wakes every task that is waiting at
// that moment and leaves nothing behind: a task that starts waiting afterwards is
// not woken by it. Copies share the same notifier (a cheap handle).
class Notify {
 public:
  Notify();

  // Wakes all current waiters (and listeners made before this call).
  void notify_waiters() const;
  // Waits for the next notify_waiters() after this wait began. Cancellable.
  awaitable<void> wait() const;
  // Starts listening now; the listener's wait() completes for any notification
  // after this call, so "check state, then wait" has no lost-wake gap.
  NotifyListener listen() const;
  // Number of tasks currently waiting (for tests and diagnostics).
  std::size_t waiter_count() const;

  struct State {
    mutable std::mutex m;
    std::uint64_t generation = 0;  // guarded by m
    WaitList waiters;              // guarded by m
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class NotifyListener {
 public:
  // True once a notification came after listen().
  bool is_notified() const;
  // Completes at once when notified since listen(), else waits. Cancellable.
  awaitable<void> wait() const;
  // Wakes `w` on the first notification after listen() (select support).
  Registration arm(const std::shared_ptr<Waker>& w) const;

 private:
  friend class Notify;
  NotifyListener(std::shared_ptr<Notify::State> s, std::uint64_t gen)
      : state_(std::move(s)), gen_(gen) {}
  std::shared_ptr<Notify::State> state_;
  std::uint64_t gen_;
};

// Notify-once: set() is remembered, so wait() completes at once for every waiter
// that comes later. Copies share the same event.
class Event {
 public:
  Event();

  void set() const;
  bool is_set() const;
  // Completes once set (at once when already set). Cancellable.
  awaitable<void> wait() const;
  Registration arm(const std::shared_ptr<Waker>& w) const;

  struct State {
    mutable std::mutex m;
    bool set = false;  // guarded by m
    WaitList waiters;  // guarded by m
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::async
