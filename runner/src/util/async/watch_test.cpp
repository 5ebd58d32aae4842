/*
 * Pins down the watch cell's version counting, its sender and receiver counts, and the waking of
 * parked tasks. The tests without a Runtime call the cell directly and read the outcome at once
 * through poll_changed(), has_changed() or version(). The others spawn tasks on a Runtime, give
 * them time to park with settle(), then store or drop senders and join the tasks.
 */
#include "util/async/watch.h"

#include <string>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace watch_test {

using namespace test;

// Each step acts on a watch<int> and states what changed()/poll_changed() gives.
struct WatchStep {
  enum Kind { send, drop_sender, expect_poll } kind;
  int value = 0;
  std::optional<bool> poll = std::nullopt;  // expect_poll: empty = nothing new
};

struct WatchCase {
  const char* name;
  std::vector<WatchStep> steps;
};

TEST(Watch, ChangeDetectionFollowsVersions) {
  using S = WatchStep;
  // In "stores coalesce" two sends take the version to 2; the first poll moves the receiver's seen
  // version from 0 to 2 and gives true, the second finds nothing new. An unseen change is reported
  // before the close because poll_changed() compares versions before it looks at the sender count.
  const WatchCase cases[] = {
      {"nothing new at first", {{S::expect_poll}}},
      {"a store is one change", {{S::send, 1}, {S::expect_poll, 0, true}, {S::expect_poll}}},
      {"stores coalesce",
       {{S::send, 1}, {S::send, 2}, {S::expect_poll, 0, true}, {S::expect_poll}}},
      {"unseen change survives close",
       {{S::send, 1}, {S::drop_sender}, {S::expect_poll, 0, true}, {S::expect_poll, 0, false}}},
      {"close without change", {{S::drop_sender}, {S::expect_poll, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = watch<int>(0);
    // Moved, not copied: a copy would leave tx counted as a second sender, and drop_sender would
    // not close the cell.
    std::optional<WatchSender<int>> sender(std::move(tx));
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case S::send:
          EXPECT_TRUE(sender->send(step.value));
          break;
        case S::drop_sender:
          sender.reset();
          break;
        case S::expect_poll:
          EXPECT_EQ(rx.poll_changed(), step.poll);
          break;
      }
    }
  }
}

TEST(Watch, SendStoresOnlyWhileSomeoneReceives) {
  auto [tx, rx] = watch<std::string>("a");
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto copy = rx;
    auto sub = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  // The move left the count alone; the destructor of the new owner took it to 0. From here rx
  // holds no cell and must not be read.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(tx.borrow(), "a");
  EXPECT_EQ(tx.send_replace("c"), "a");
  EXPECT_EQ(tx.borrow(), "c");
  // The refused send did not count, so send_replace made the only version step.
  EXPECT_EQ(tx.version(), 1u);
}

TEST(Watch, SubscriberStartsWithCurrentVersionSeen) {
  auto [tx, rx] = watch<int>(0);
  tx.send(5);
  // Subscribing after the store gives sub a seen version of 1, while rx still has 0 and so sees a
  // change.
  auto sub = tx.subscribe();
  EXPECT_FALSE(sub.has_changed());
  EXPECT_EQ(sub.borrow(), 5);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 5);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, OneStoreWakesEveryWaiter) {
  constexpr int kWaiters = 6;
  Runtime rt(4);
  auto woke = run(rt, []() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = watch<std::uint64_t>(0);
    std::vector<TaskHandle<std::uint64_t>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      // The receiver is a parameter, so each coroutine frame owns its copy; a capture would die
      // with the temporary lambda while the task still runs.
      waiters.push_back(spawn(ex, [](WatchReceiver<std::uint64_t> rx) -> awaitable<std::uint64_t> {
        EXPECT_TRUE(co_await rx.changed());
        co_return rx.borrow();
      }(rx)));
    }
    co_await settle();
    tx.send_modify([](std::uint64_t& v) { ++v; });
    int woke = 0;
    for (auto& w : waiters) {
      auto joined = co_await w.join();
      if (joined == std::optional<std::uint64_t>(1)) ++woke;
    }
    co_return woke;
  }());
  EXPECT_EQ(woke, kWaiters);
}

TEST(Watch, ChangedEndsWhenLastSenderGoes) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = watch<int>(0);
    auto second = tx;
    auto waiter = spawn(
        ex, [](WatchReceiver<int> rx) -> awaitable<bool> { co_return co_await rx.changed(); }(rx));
    // Assignment swaps the old state into the by-value parameter, whose destructor lowers the
    // sender count from 2 to 1. Only the step to 0 wakes the waiter.
    tx = WatchSender<int>();
    co_await settle();
    EXPECT_FALSE(waiter.is_finished());  // one sender is still there
    second = WatchSender<int>();
    EXPECT_EQ(co_await waiter.join(), std::optional<bool>(false));
    EXPECT_TRUE(rx.is_closed());
  }());
}

TEST(Watch, WaitForReturnsFirstMatchingValue) {
  Runtime rt(4);
  auto got = run(rt, []() -> awaitable<std::optional<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = watch<int>(0);
    auto feeder = spawn(ex, [](WatchSender<int> tx) -> awaitable<void> {
      for (int i = 1; i <= 5; ++i) {
        co_await settle();
        tx.send(i * 10);
      }
    }(tx));
    auto v = co_await rx.wait_for([](const int& v) { return v >= 30; });
    co_await feeder.join();
    co_return v;
  }());
  ASSERT_TRUE(got.has_value());
  // Not an exact 30: a later store may land before the woken task reads the cell again, and it
  // then sees 40 or 50.
  EXPECT_GE(*got, 30);
}

TEST(Watch, SendIfModifiedCountsOnlyRealChanges) {
  auto [tx, rx] = watch<int>(1);
  // The callback's return value alone decides: false leaves the version at 0, and the true below
  // takes it to 1.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 2; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 2;
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.version(), 1u);
}

}  // namespace watch_test
}  // namespace korvel::async
