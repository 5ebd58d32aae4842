// Select: wait on several sources at once and act on exactly one.
//
//   auto r = co_await async::select_biased(
//       async::when(!stop_requested, async::notified(disconnect)),  // 0
//       async::when(!stop_requested, async::cancelled(run_token)),  // 1
//       async::until(flush_deadline),            // 2: optional<TimePoint>; none: never
//       async::recv(frames),                     // 3: optional<Frame>; empty = closed
//       async::until(stall_deadline));           // 4
//   switch (r.index()) { case 3: if (auto& f = std::get<3>(r)) ...; }
//
// - select_biased checks the branches in the order given whenever the task wakes,
//   so when several are ready the first wins. select_fair checks them in a fresh
//   random order each time, so none starves.
// - No branch ever takes an item unless it wins: sources are only watched while
//   the select waits, and the winner takes its item when the select has decided.
//   So a losing recv() leaves its item in the channel, a losing changed() leaves the
//   change unseen, and so on.
// - notified(n) listens from the moment the branch is made (build branches right
//   at the co_await): a notification before that is not seen, one during the
//   select is, even when another branch wins the same wake-up.
// - task(aw) runs an arbitrary awaitable as a child of the select (on the same
//   strand). It is the one lossy kind: when another branch wins, the child is
//   cancelled and awaited, and a result it produced anyway is dropped. Use it for
//   operations that may be abandoned (an HTTP poll), not for taking items from a
//   queue; wrap queues as branches instead (recv(), or map() over one).
// - The whole select is cancellable: it then throws operation_aborted, having
//   taken nothing (task() children are cancelled and awaited first).
//
// A branch is any type B with
//   using value_type = ...;
//   std::optional<value_type> poll();     // take the item if ready, never block
//   Registration arm(const std::shared_ptr<Waker>&, const executor&);
//                                        // wake the waker when poll() may succeed
// and optionally `void start(const executor&)` (called once before the first poll)
// and `awaitable<void> finish()` (called once when the select is decided or
// abandoned; it must not throw). Other modules can write their own two-phase
// branches this way.
#pragma once

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/async/broadcast.h"
#include "util/async/cancellation_token.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/async/notify.h"
#include "util/async/oneshot.h"
#include "util/async/waker.h"
#include "util/async/watch.h"

namespace korvel::async {

// The value of branches that carry none (notified, fired, cancelled, deadlines).
struct Fired {
  bool operator==(const Fired&) const = default;
};

template <typename B>
concept SelectBranch = requires(B& b, const std::shared_ptr<Waker>& w, const executor& ex) {
  typename B::value_type;
  { b.poll() } -> std::same_as<std::optional<typename B::value_type>>;
  { b.arm(w, ex) } -> std::same_as<Registration>;
};

// ---------------------------------------------------------------------------
// Branches over the primitives of this library.

template <typename Rx, typename V>
class RecvBranch {
 public:
  using value_type = V;
  explicit RecvBranch(Rx& rx) : rx_(&rx) {}
  std::optional<V> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor&) { return rx_->arm(w); }

 private:
  Rx* rx_;
};

// A channel receive: the item, or empty when the channel is closed and drained.
template <typename T>
RecvBranch<Receiver<T>, std::optional<T>> recv(Receiver<T>& rx) {
  return RecvBranch<Receiver<T>, std::optional<T>>(rx);
}
// A oneshot receive: the value, or empty when the sender was dropped unsent.
template <typename T>
RecvBranch<OneshotReceiver<T>, std::optional<T>> recv(OneshotReceiver<T>& rx) {
  return RecvBranch<OneshotReceiver<T>, std::optional<T>>(rx);
}
// A broadcast receive: value, lag report or closed.
template <typename T>
RecvBranch<BroadcastReceiver<T>, BroadcastRecv<T>> recv(BroadcastReceiver<T>& rx) {
  return RecvBranch<BroadcastReceiver<T>, BroadcastRecv<T>>(rx);
}

// A watch change: true (marked seen), or false when the cell closed.
template <typename T>
class ChangedBranch {
 public:
  using value_type = bool;
  explicit ChangedBranch(WatchReceiver<T>& rx) : rx_(&rx) {}
  std::optional<bool> poll() { return rx_->poll_changed(); }
  Registration arm(const std::shared_ptr<Waker>& w, const executor&) { return rx_->arm(w); }

 private:
  WatchReceiver<T>* rx_;
};
template <typename T>
ChangedBranch<T> changed(WatchReceiver<T>& rx) {
  return ChangedBranch<T>(rx);
}

class NotifiedBranch {
 public:
  using value_type = Fired;
  explicit NotifiedBranch(NotifyListener l) : listener_(std::move(l)) {}
  std::optional<Fired> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor&) { return listener_.arm(w); }

 private:
  NotifyListener listener_;
};
// A notification after this call (the branch listens from its creation).
NotifiedBranch notified(const Notify& n);
NotifiedBranch notified(NotifyListener l);

class EventBranch {
 public:
  using value_type = Fired;
  explicit EventBranch(Event e) : event_(std::move(e)) {}
  std::optional<Fired> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor&) { return event_.arm(w); }

 private:
  Event event_;
};
// The event is set (also when it was set before the select).
EventBranch fired(const Event& e);

class CancelledBranch {
 public:
  using value_type = Fired;
  explicit CancelledBranch(CancellationToken t) : token_(std::move(t)) {}
  std::optional<Fired> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor&) { return token_.arm(w); }

 private:
  CancellationToken token_;
};
// The token is cancelled (also when it was before the select).
CancelledBranch cancelled(const CancellationToken& t);

class DeadlineBranch {
 public:
  using value_type = Fired;
  DeadlineBranch(std::optional<TimePoint> deadline, Clock& clock)
      : deadline_(deadline), clock_(&clock) {}
  std::optional<Fired> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor& ex);

 private:
  std::optional<TimePoint> deadline_;
  Clock* clock_;
};
// The clock has reached `deadline`; an empty deadline never fires.
DeadlineBranch until(std::optional<TimePoint> deadline, Clock& clock = current_clock());
// `d` from now on `clock`.
DeadlineBranch after(Duration d, Clock& clock = current_clock());

// A disabled branch never fires (and watches nothing).
template <SelectBranch B>
class WhenBranch {
 public:
  using value_type = typename B::value_type;
  WhenBranch(bool enabled, B b) : enabled_(enabled), inner_(std::move(b)) {}
  void start(const executor& ex) {
    if constexpr (requires { inner_.start(ex); }) {
      if (enabled_) inner_.start(ex);
    }
  }
  std::optional<value_type> poll() { return enabled_ ? inner_.poll() : std::nullopt; }
  Registration arm(const std::shared_ptr<Waker>& w, const executor& ex) {
    return enabled_ ? inner_.arm(w, ex) : Registration{};
  }
  awaitable<void> finish() {
    if constexpr (requires { inner_.finish(); }) {
      if (enabled_) co_await inner_.finish();
    }
    co_return;
  }

 private:
  bool enabled_;
  B inner_;
};
template <SelectBranch B>
WhenBranch<B> when(bool enabled, B b) {
  return WhenBranch<B>(enabled, std::move(b));
}

// Transforms the winning value with `f` (called once, only for the winner).
template <SelectBranch B, typename F>
class MapBranch {
 public:
  using value_type = std::invoke_result_t<F&, typename B::value_type&&>;
  MapBranch(B b, F f) : inner_(std::move(b)), f_(std::move(f)) {}
  void start(const executor& ex) {
    if constexpr (requires { inner_.start(ex); }) inner_.start(ex);
  }
  std::optional<value_type> poll() {
    auto v = inner_.poll();
    if (!v) return std::nullopt;
    return std::optional<value_type>(f_(std::move(*v)));
  }
  Registration arm(const std::shared_ptr<Waker>& w, const executor& ex) {
    return inner_.arm(w, ex);
  }
  awaitable<void> finish() {
    if constexpr (requires { inner_.finish(); }) co_await inner_.finish();
    co_return;
  }

 private:
  B inner_;
  F f_;
};
template <SelectBranch B, typename F>
MapBranch<B, F> map(B b, F f) {
  return MapBranch<B, F>(std::move(b), std::move(f));
}

// An arbitrary awaitable as a branch (see the lossy caveat above). Its value is T,
// or Fired for awaitable<void>. An exception from it is rethrown by the select.
template <typename T>
class TaskBranch {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, Fired, T>;
  explicit TaskBranch(awaitable<T> op) : op_(std::move(op)), state_(std::make_shared<State>()) {}

  void start(const executor& ex);
  std::optional<value_type> poll();
  Registration arm(const std::shared_ptr<Waker>& w, const executor&);
  // True once the child has ended (with a value, an exception or cancelled).
  bool done() const {
    std::lock_guard lock(state_->m);
    return state_->done;
  }
  // Cancels the child when it is still running and waits for it to end.
  awaitable<void> finish();

  struct State {
    std::mutex m;
    bool done = false;                        // guarded by m
    std::optional<value_type> value;          // guarded by m
    std::exception_ptr error;                 // guarded by m
    WaitList waiters;                         // guarded by m
    boost::asio::cancellation_signal signal;  // used on the select's strand only
  };

 private:
  std::optional<awaitable<T>> op_;
  std::shared_ptr<State> state_;
  bool started_ = false;
};
template <typename T>
TaskBranch<T> task(awaitable<T> op) {
  return TaskBranch<T>(std::move(op));
}

// ---------------------------------------------------------------------------
// select_biased / select_fair.

namespace detail {
template <bool Fair, typename... B>
awaitable<std::variant<typename B::value_type...>> select_impl(B... branches);
}  // namespace detail

// Waits until one branch is ready and takes its value; the first ready branch in
// argument order wins.
template <SelectBranch... B>
awaitable<std::variant<typename B::value_type...>> select_biased(B... branches) {
  return detail::select_impl<false>(std::move(branches)...);
}

// Like select_biased, but the ready branches are examined in a random order.
template <SelectBranch... B>
awaitable<std::variant<typename B::value_type...>> select_fair(B... branches) {
  return detail::select_impl<true>(std::move(branches)...);
}

}  // namespace korvel::async

#include "util/async/select_impl.h"
