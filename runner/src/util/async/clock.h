// Injectable time for every sleep, deadline and timeout of the runtime.
//
// Which one to use:
// - Production code calls the free functions below (now(), sleep_for(),
//   sleep_until(), and with_timeout()/until()/after() of timeout.h and select.h).
//   They all go through current_clock(), the process-wide installed clock, which is
//   the real steady clock unless a test installs another one.
// - Tests install a clock for their duration with ScopedClock:
//     ManualClock clock;  ScopedClock use(clock);
//     ... clock.advance(300s) ...            // wakes every sleeper that is due
//   or, for an end-to-end run with long waits shrunk, ScaledClock(1000) (a 30 s
//   back-off takes 30 ms of real time). The clock must outlive every task that
//   waits on it (a fixture's tear-down that stops tasks runs after the test's
//   body): a test clock destroyed while a wait is armed on it aborts the test.
// - A component that must be isolated from the global clock may take a Clock& and
//   pass it to the overloads that accept one.
//
// All clocks share one time domain, std::chrono::steady_clock::time_point, so
// deadlines computed from now() can be stored and compared as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "util/async/waker.h"

namespace korvel::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Arranges for `waker` to be woken once now() >= deadline (at once when already
  // due). Destroying the registration disarms it. `ex` is the waiting task's
  // executor, for clocks that need a real timer; the registration is destroyed on
  // that same task.
  virtual Registration wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                               const executor& ex) = 0;
};

// The steady clock, with real timers.
class RealClock final : public Clock {
 public:
  static RealClock& instance();
  TimePoint now() const override;
  Registration wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                       const executor& ex) override;
};

// The steady clock running `factor` times faster: now() advances by factor seconds
// per real second, and a sleep of d takes d / factor of real time.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  ~ScaledClock() override;  // aborts while a wait is armed on it
  double factor() const { return factor_; }
  TimePoint now() const override;
  Registration wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                       const executor& ex) override;

 private:
  double factor_;
  TimePoint origin_;
  std::shared_ptr<std::atomic<std::size_t>> armed_;  // waits armed and not yet disarmed
};

// A clock that moves only when told to. Thread-safe: advance() may be called from
// a test's main thread while tasks sleep on the runtime's workers.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point far from the epoch.
  ManualClock();
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;  // aborts while a sleep is armed on it

  TimePoint now() const override;
  Registration wake_at(TimePoint deadline, const std::shared_ptr<Waker>& waker,
                       const executor& ex) override;

  // Moves time forward and wakes every sleeper whose deadline has been reached.
  void advance(Duration d);
  void advance_to(TimePoint t);
  // Jumps to the earliest armed deadline (if later than now) and wakes its
  // sleepers. False when nothing sleeps.
  bool advance_to_next();
  // When on, a sleep armed for a later time moves the clock to its deadline at
  // once: a whole back-off sequence then runs without real waiting, and each step
  // can be read off now(). Applies to every sleep armed on this clock from then
  // on (sleeps already waiting stay until advanced).
  void set_auto_advance(bool on);

  // Number of armed sleeps (sleep_for, deadlines of waiting selects and timeouts).
  std::size_t sleeper_count() const;
  // Blocks the calling (non-runtime) thread until at least `n` sleeps are armed or
  // `real_timeout` of real time has passed; true when reached. Use it to step a
  // test only once the code under test has reached its sleep.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The installed clock (RealClock::instance() unless a ScopedClock is alive).
Clock& current_clock();

// Installs `clock` as current_clock() until destroyed (restoring the previous one).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

inline TimePoint now() { return current_clock().now(); }

// Sleeps until the clock reaches `deadline` / for `d`. Cancellable (throws
// operation_aborted). A deadline in the past returns at once.
awaitable<void> sleep_until(TimePoint deadline, Clock& clock = current_clock());
awaitable<void> sleep_for(Duration d, Clock& clock = current_clock());

}  // namespace korvel::async
