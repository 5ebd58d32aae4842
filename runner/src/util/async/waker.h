// Waker: the one parking primitive every other primitive here is built on.
//
// A waiting task makes a Waker, registers it (under the primitive's own mutex) on
// the WaitList of everything it waits for, then awaits Waker::wait(). Whoever
// changes a primitive wakes the wakers on its list. A wake is remembered, so a wake
// that comes between registration and wait() is never lost; the waiter then
// re-checks the primitive's state itself. Nothing is ever handed to a waker, which
// is what makes every wait here safe to abandon: a cancelled wait takes nothing.
//
// Cancellation: wait() honours the awaiting coroutine's cancellation slot (a
// losing select branch, a timeout, TaskHandle::cancel, runtime shutdown) and then
// throws boost::system::system_error(operation_aborted). That exception is how a
// cancelled task unwinds; let it propagate (task roots swallow it), clean up with
// RAII, and never turn it into an error value.
//
// Tasks must run on a strand (Runtime / spawn() do that): cancellation signals and
// completions are then serialised with the task itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace korvel::async {

template <typename T>
using awaitable = boost::asio::awaitable<T>;
using executor = boost::asio::any_io_executor;

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> make();

  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  // Thread-safe and idempotent. Completes a pending wait(), or makes the next one
  // complete at once.
  void wake();
  bool is_woken() const;

  // Completes once woken; throws operation_aborted when the awaiting coroutine is
  // cancelled first. At most one wait() at a time.
  awaitable<void> wait();
  // Like wait() but deaf to cancellation: for cleanup that must finish even in a
  // cancelled task (wrap the co_await in throw_if_cancelled(false)).
  awaitable<void> wait_ignoring_cancellation();

  // Internals of the wait operation (public only for the .cpp's helpers).
  struct State;

 private:
  Waker();
  std::shared_ptr<State> state_;
};

class WaitList;

// The condition a registration checks once, while it is made: a reference to
// the caller's function object, which lives as long as that call (nothing
// copied, nothing allocated, unlike a std::function of a lambda that holds a
// shared pointer).
class ReadyCheck {
 public:
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, ReadyCheck>)
  ReadyCheck(const F& f)  // NOLINT(google-explicit-constructor): a lambda in place
      : object_(&f), call_([](const void* o) { return static_cast<bool>((*static_cast<const F*>(o))()); }) {}
  bool operator()() const { return call_(object_); }

 private:
  const void* object_;
  bool (*call_)(const void*);
};

// An RAII undo action: destroying (or reset()) it removes a registration.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  // Takes `w` off `list` again (under `m`) while `w` lives: what every wait
  // registers, held without a function object of its own to allocate.
  Registration(WaitList& list, std::mutex& m, std::weak_ptr<Waker> w)
      : list_(&list), list_mutex_(&m), waker_(std::move(w)) {}
  Registration(Registration&& o) noexcept
      : undo_(std::move(o.undo_)),
        list_(std::exchange(o.list_, nullptr)),
        list_mutex_(std::exchange(o.list_mutex_, nullptr)),
        waker_(std::move(o.waker_)) {
    o.undo_ = nullptr;
  }
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      reset();
      undo_ = std::move(o.undo_);
      o.undo_ = nullptr;
      list_ = std::exchange(o.list_, nullptr);
      list_mutex_ = std::exchange(o.list_mutex_, nullptr);
      waker_ = std::move(o.waker_);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  void reset() {
    if (undo_) {
      auto f = std::move(undo_);
      undo_ = nullptr;
      f();
    }
    if (list_) leave_list();
  }

 private:
  void leave_list();

  std::function<void()> undo_;
  WaitList* list_ = nullptr;
  std::mutex* list_mutex_ = nullptr;
  std::weak_ptr<Waker> waker_;
};

// The wakers parked on one primitive. NOT thread-safe by itself: every call is made
// under the owning primitive's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waker> w) { list_.push_back(std::move(w)); }
  void remove(const Waker* w) {
    list_.remove_if([w](const std::shared_ptr<Waker>& p) { return p.get() == w; });
  }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  // Wakes every waker and empties the list.
  void wake_all();
  // Wakes and removes the oldest waker; false when there is none.
  bool wake_one();

  // Registers `w` on this list (guarded by `m`) and returns the registration that
  // removes it again under `m`. When `ready` (evaluated under `m`) already holds,
  // wakes `w` at once instead. The list and mutex must outlive the registration.
  Registration arm(std::mutex& m, const std::shared_ptr<Waker>& w, ReadyCheck ready);

 private:
  std::list<std::shared_ptr<Waker>> list_;
};

namespace detail {

// Parks the calling task until `ready()` (evaluated under `m`) holds. Returns at
// once when it already holds. Throws operation_aborted on cancellation, and also
// when the task was cancelled by the time it is woken, so that a caller which goes
// on to take an item never takes one after its cancellation.
awaitable<void> wait_until(std::mutex& m, WaitList& list, std::function<bool()> ready);

// Like wait_until, but deaf to cancellation: for cleanup waits that must finish in
// a cancelled task (the caller turns throw_if_cancelled off around the co_await).
awaitable<void> wait_uncancellable(std::mutex& m, WaitList& list, std::function<bool()> ready);

// Throws operation_aborted when the calling coroutine has been cancelled.
awaitable<void> throw_if_cancelled();

}  // namespace detail
}  // namespace korvel::async
