#include "util/async/notify.h"

#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace notify_test {

using namespace test;

TEST(Notify, FiringBeforeAnyoneWaitsWakesNoOne) {
  Runtime rt(4);
  ManualClock clock;
  clock.set_auto_advance(true);
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    Notify n;
    n.notify_waiters();
    EXPECT_FALSE(co_await with_timeout(n.wait(), 10s, clock));
  }(clock));
}

TEST(Notify, WakesEveryTaskWaitingAtThatMoment) {
  constexpr std::size_t kWaiters = 5;
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Notify n;
    std::vector<TaskHandle<void>> waiters;
    for (std::size_t i = 0; i < kWaiters; ++i) waiters.push_back(spawn(ex, n.wait()));
    EXPECT_TRUE(co_await eventually([&] { return n.waiter_count() == kWaiters; }));
    n.notify_waiters();
    for (auto& w : waiters) EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(n.waiter_count(), 0u);
  }());
}

TEST(Notify, ListenerSeesNotificationsAfterListen) {
  Notify n;
  auto before = n.listen();
  n.notify_waiters();
  auto after = n.listen();
  EXPECT_TRUE(before.is_notified());
  EXPECT_FALSE(after.is_notified());
  Runtime rt(2);
  run(rt, [](NotifyListener l) -> awaitable<void> { co_await l.wait(); }(before));
}

TEST(Event, EarlyFiringWakesLaterWaiters) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Event e;
    auto early = spawn(ex, e.wait());
    e.set();
    e.set();  // idempotent
    EXPECT_TRUE(e.is_set());
    co_await e.wait();  // set before this wait began
    EXPECT_TRUE(co_await early.join());
  }());
}

TEST(Event, UnsetEventTimesOut) {
  Runtime rt(2);
  ManualClock clock;
  clock.set_auto_advance(true);
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    Event e;
    EXPECT_FALSE(co_await with_timeout(e.wait(), 1s, clock));
    EXPECT_FALSE(e.is_set());
  }(clock));
}

}  // namespace notify_test
}  // namespace korvel::async
