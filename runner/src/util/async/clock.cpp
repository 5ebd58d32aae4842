/*
 * Supplies the time and timed wakes behind sleep_until and sleep_for from a real, a scaled or a
 * hand-driven clock. A wait hands wake_at a deadline and a Waker: a deadline already reached wakes
 * at once, otherwise the returned Registration undoes the arming. The real and scaled clocks use
 * an asio timer, while ManualClock keeps a table of sleepers that is searched whenever its time
 * moves. current_clock returns the clock installed by the innermost ScopedClock, or the real one.
 */
#include "util/async/clock.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvel::async {

namespace asio = boost::asio;

namespace {

// Not owned; null stands for the real clock.
std::atomic<Clock*> g_clock{nullptr};

std::shared_ptr<asio::steady_timer> start_timer(TimePoint real_deadline,
                                                const std::shared_ptr<Waker>& waker,
                                                const executor& ex) {
  auto timer = std::make_shared<asio::steady_timer>(ex, real_deadline);
  // The weak pointer keeps a pending timer from prolonging the life of a waker whose wait is over.
  // A cancelled timer completes with an error and wakes no one.
  timer->async_wait([w = std::weak_ptr<Waker>(waker)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) s->wake();
  });
  return timer;
}

// A test's clock gone while a wait is armed on it is the test's fault, and a
// silent one: the waiting task reads the clock again when it is woken (by its
// deadline or by whatever else it waits for, such as a stop in the fixture's
// tear-down), which is then memory the clock no longer owns. Said at once.
void check_no_waits_armed(const char* clock, std::size_t armed) {
  if (armed == 0) return;
  std::fprintf(stderr,
               "%s destroyed while %zu wait(s) armed on it: a task still waits on this clock "
               "and reads it once woken; let the clock outlive what waits on it\n",
               clock, armed);
  std::abort();
}

}  // namespace

RealClock& RealClock::instance() {
  static RealClock clock;
  return clock;
}

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

Registration RealClock::wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                                const executor& ex) {
  if (now() >= deadline) {
    waker->wake();
    return {};
  }
  auto timer = start_timer(deadline, waker, ex);
  // The capture also keeps the timer alive; destroying a steady_timer would cancel its wait.
  return Registration([timer] { timer->cancel(); });
}

ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0 ? factor : 1.0),
      origin_(std::chrono::steady_clock::now()),
      armed_(std::make_shared<std::atomic<std::size_t>>(0)) {}

ScaledClock::~ScaledClock() { check_no_waits_armed("a ScaledClock", armed_->load()); }

TimePoint ScaledClock::now() const {
  // Only the time since origin_ is scaled: with factor 10, two real seconds after the start read
  // as twenty.
  auto real = std::chrono::steady_clock::now() - origin_;
  return origin_ +
         std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
             static_cast<double>(real.count()) * factor_));
}

Registration ScaledClock::wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                                  const executor& ex) {
  if (now() >= deadline) {
    waker->wake();
    return {};
  }
  // The inverse of now(): with factor 10, a deadline 20 s after origin_ is due 2 s of real time
  // after it, plus one tick.
  auto scaled = deadline - origin_;
  // Rounded up so that the scaled clock has surely reached the deadline on wake.
  auto real = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
                  static_cast<double>(scaled.count()) / factor_)) +
              Duration(1);
  auto timer = start_timer(origin_ + real, waker, ex);
  // Counts until the registration's callback runs, not until the timer fires. The callback holds
  // the counter itself, so it never touches the clock.
  ++*armed_;
  return Registration([timer, armed = armed_] {
    timer->cancel();
    --*armed;
  });
}

// Held by shared_ptr so that a registration can refer to it weakly and do nothing once the clock
// is gone.
struct ManualClock::Impl {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  TimePoint now;              // guarded by m
  bool auto_advance = false;  // guarded by m
  std::uint64_t next_id = 0;  // guarded by m
  struct Sleeper {
    TimePoint deadline;
    std::shared_ptr<Waker> waker;
  };
  std::map<std::uint64_t, Sleeper> sleepers;  // guarded by m

  // Removes the sleepers that are due; the caller wakes them outside the lock.
  std::vector<std::shared_ptr<Waker>> take_due_locked() {
    // The map is ordered by id, so sleepers due together are woken in the order they were armed,
    // not by deadline.
    std::vector<std::shared_ptr<Waker>> due;
    for (auto it = sleepers.begin(); it != sleepers.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second.waker));
        it = sleepers.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }
};

// Starting a year after the epoch leaves room to subtract from now() without going negative.
ManualClock::ManualClock() : ManualClock(TimePoint(std::chrono::hours(24 * 365))) {}

ManualClock::ManualClock(TimePoint start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }

ManualClock::~ManualClock() {
  std::size_t armed = 0;
  {
    std::lock_guard lock(impl_->m);
    armed = impl_->sleepers.size();
  }
  check_no_waits_armed("a ManualClock", armed);
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(impl_->m);
  return impl_->now;
}

Registration ManualClock::wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                                  const executor&) {
  // Collected under the lock and woken after it, so that no waker runs while m is held.
  std::vector<std::shared_ptr<Waker>> due;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->now >= deadline) {
      due.push_back(waker);
    } else if (impl_->auto_advance) {
      // Jumps straight to the deadline, and may pass sleepers armed before auto-advance was
      // switched on. With one at 5 s, a new wait for 10 s wakes both.
      impl_->now = deadline;
      due = impl_->take_due_locked();
      due.push_back(waker);
    } else {
      // Ids start at 1, which leaves 0 to mean that nothing was armed.
      id = ++impl_->next_id;
      impl_->sleepers.emplace(id, Impl::Sleeper{deadline, waker});
      impl_->cv.notify_all();
    }
  }
  for (auto& w : due) w->wake();
  if (id == 0) return {};
  return Registration([weak = std::weak_ptr<Impl>(impl_), id] {
    if (auto impl = weak.lock()) {
      std::shared_ptr<Waker> removed;  // released outside the lock
      std::lock_guard lock(impl->m);
      // The entry is missing when the sleeper was already taken as due; then there is nothing to
      // undo.
      auto it = impl->sleepers.find(id);
      if (it != impl->sleepers.end()) {
        removed = std::move(it->second.waker);
        impl->sleepers.erase(it);
      }
    }
  });
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(impl_->m);
    impl_->now += d;
    due = impl_->take_due_locked();
  }
  for (auto& w : due) w->wake();
}

void ManualClock::advance_to(TimePoint t) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(impl_->m);
    // A time in the past leaves the clock where it is, so it never goes backwards here.
    if (t > impl_->now) impl_->now = t;
    due = impl_->take_due_locked();
  }
  for (auto& w : due) w->wake();
}

bool ManualClock::advance_to_next() {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->sleepers.empty()) return false;
    auto earliest = impl_->sleepers.begin()->second.deadline;
    // The scan is needed because the map is not ordered by deadline. With sleepers at 30 s and 10
    // s the clock moves to 10 s and only the second wakes; equal deadlines wake together.
    for (auto& [id, s] : impl_->sleepers) earliest = std::min(earliest, s.deadline);
    if (earliest > impl_->now) impl_->now = earliest;
    due = impl_->take_due_locked();
  }
  for (auto& w : due) w->wake();
  return true;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(impl_->m);
  // Sleepers already armed stay asleep until time next moves.
  impl_->auto_advance = on;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(impl_->m);
  // Waits in real time for other threads to arm, and returns false if fewer than n sleepers are
  // there at the timeout. Waits that wake_at completes at once never count.
  return impl_->cv.wait_for(lock, real_timeout, [&] { return impl_->sleepers.size() >= n; });
}

Clock& current_clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : RealClock::instance();
}

// Each scope puts back the clock it found, so nested scopes must end in reverse order, and the
// clock must outlive its scope.
ScopedClock::ScopedClock(Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

awaitable<void> sleep_until(TimePoint deadline, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // The clock decides, not the wake: after an early wake the loop arms again with a fresh waker. A
  // deadline already reached returns without waiting.
  while (clock.now() < deadline) {
    auto w = Waker::make();
    auto reg = clock.wake_at(deadline, w, ex);
    co_await w->wait();
  }
}

awaitable<void> sleep_for(Duration d, Clock& clock) {
  // The duration counts from when this body runs, and zero or less ends at once.
  co_await sleep_until(clock.now() + d, clock);
}

}  // namespace korvel::async
