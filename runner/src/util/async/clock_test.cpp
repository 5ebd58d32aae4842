#include "util/async/clock.h"

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace clock_test {

using namespace test;

TEST(ManualClock, SleeperWakesOnlyWhenItsDeadlineIsReached) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto start = clock.now();
    auto sleeper = spawn(ex, sleep_for(300s, clock));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 1; }));
    clock.advance(200s);
    co_await settle();
    EXPECT_FALSE(sleeper.is_finished());
    clock.advance(100s);
    EXPECT_TRUE(co_await sleeper.join());
    EXPECT_EQ(clock.now() - start, Duration(300s));
    EXPECT_EQ(clock.sleeper_count(), 0u);
  }(clock));
}

TEST(ManualClock, AdvanceToNextJumpsToTheEarliestSleeper) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto start = clock.now();
    auto a = spawn(ex, sleep_for(5s, clock));
    auto b = spawn(ex, sleep_for(9s, clock));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 2; }));
    EXPECT_TRUE(clock.advance_to_next());
    EXPECT_TRUE(co_await a.join());
    EXPECT_EQ(clock.now() - start, Duration(5s));
    EXPECT_FALSE(b.is_finished());
    clock.advance_to(start + 9s);
    EXPECT_TRUE(co_await b.join());
    EXPECT_FALSE(clock.advance_to_next());
  }(clock));
}

// The doubling back-off of a retry loop (1 s up to 30 s) runs in no real time and
// each step is read off the clock.
TEST(ManualClock, AutoAdvanceRunsABackOffSequenceAtOnce) {
  Runtime rt(2);
  ManualClock clock;
  clock.set_auto_advance(true);
  ScopedClock use(clock);
  auto waits = run(rt, []() -> awaitable<std::vector<long>> {
    std::vector<long> waits;
    auto backoff = 1s;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto before = now();
      co_await sleep_for(backoff);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(now() - before).count());
      backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
    }
    co_return waits;
  }());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(ManualClock, WaitForSleepersReportsWhetherTheyCame) {
  Runtime rt(2);
  ManualClock clock;
  EXPECT_FALSE(clock.wait_for_sleepers(1, std::chrono::milliseconds(1)));
  auto h = rt.spawn(sleep_for(1s, clock));
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_TRUE(run(rt, h.join()));
}

TEST(ScopedClock, InstallsAndRestores) {
  ManualClock outer, inner;
  EXPECT_EQ(&current_clock(), &RealClock::instance());
  {
    ScopedClock a(outer);
    EXPECT_EQ(&current_clock(), &outer);
    {
      ScopedClock b(inner);
      EXPECT_EQ(&current_clock(), &inner);
    }
    EXPECT_EQ(&current_clock(), &outer);
  }
  EXPECT_EQ(&current_clock(), &RealClock::instance());
}

TEST(ScaledClock, LongSleepPassesInItsOwnTime) {
  Runtime rt(2);
  ScaledClock fast(10000);
  auto slept = run(rt, [](ScaledClock& fast) -> awaitable<Duration> {
    auto before = fast.now();
    co_await sleep_for(30s, fast);
    co_return fast.now() - before;
  }(fast));
  EXPECT_GE(slept, Duration(30s));
}

// A test clock destroyed while a wait is armed on it stops the test there,
// naming the fault, instead of leaving the waiting task to read freed memory
// once it is woken; a disarmed wait lets it go quietly.
TEST(TestClocks, DestroyedWhileAWaitIsArmedOnThemTheySaySoAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context io;
  const executor ex = io.get_executor();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Clock>()> make;
  } cases[] = {
      {"ManualClock", [] { return std::make_unique<ManualClock>(); }},
      {"ScaledClock", [] { return std::make_unique<ScaledClock>(1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto clock = c.make();
          Registration armed = clock->wake_at(clock->now() + 1h, Waker::make(), ex);
          clock.reset();
        },
        "destroyed while 1 wait");
    auto clock = c.make();
    { Registration disarmed = clock->wake_at(clock->now() + 1h, Waker::make(), ex); }
    clock.reset();
  }
}

TEST(RealClock, SleepAndPastDeadline) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    auto& real = RealClock::instance();
    auto before = real.now();
    co_await sleep_for(std::chrono::milliseconds(1), real);
    EXPECT_GE(real.now() - before, Duration(std::chrono::milliseconds(1)));
    co_await sleep_until(before, real);  // in the past: at once
  }());
}

}  // namespace clock_test
}  // namespace korvel::async
