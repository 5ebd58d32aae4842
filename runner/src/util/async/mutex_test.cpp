#include "util/async/mutex.h"

#include <vector>

#include "util/async/rw_lock.h"
#include "util/async/test_helpers.h"

namespace korvel::async {
namespace mutex_test {

using namespace test;

TEST(Mutex, SerialisesCriticalSectionsAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  Runtime rt(4);
  auto total = run(rt, []() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto counter = std::make_shared<Mutex<int>>(0);
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn(ex, [](std::shared_ptr<Mutex<int>> counter) -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await counter->lock();
          int v = *g;
          if (i % 16 == 0) co_await settle();  // hold it across a suspension
          *g = v + 1;
        }
      }(counter)));
    }
    for (auto& t : tasks) co_await t.join();
    co_return **counter->try_lock();
  }());
  EXPECT_EQ(total, kTasks * kRounds);
}

TEST(Mutex, TryLockFailsWhileHeld) {
  Mutex<void> m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().has_value());
  g->unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Mutex, CancelledLockHoldsNothing) {
  Runtime rt(4);
  ManualClock clock;
  clock.set_auto_advance(true);
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    Mutex<int> m;
    auto held = m.try_lock();
    auto r = co_await with_timeout(m.lock(), 1s, clock);
    EXPECT_FALSE(r.has_value());
    held.reset();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
  }(clock));
}

TEST(Mutex, ReleaseHandsTheLockToAWaiter) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto m = std::make_shared<Mutex<std::vector<int>>>();
    auto held = m->try_lock();
    auto waiter = spawn(ex, [](std::shared_ptr<Mutex<std::vector<int>>> m) -> awaitable<void> {
      auto g = co_await m->lock();
      g->push_back(2);
    }(m));
    co_await settle();
    (*held)->push_back(1);
    held.reset();
    co_await waiter.join();
    EXPECT_EQ(**m->try_lock(), (std::vector<int>{1, 2}));
  }());
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> l(5);
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1 + **r2, 10);
  EXPECT_FALSE(l.try_write().has_value());
  r1.reset();
  r2.reset();
  auto w = l.try_write();
  ASSERT_TRUE(w.has_value());
  **w = 6;
  EXPECT_FALSE(l.try_read().has_value());
}

TEST(RwLock, WaitingWriterHoldsBackNewReaders) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = std::make_shared<RwLock<int>>(0);
    auto reader = l->try_read();
    auto writer = spawn(ex, [](std::shared_ptr<RwLock<int>> l) -> awaitable<void> {
      auto w = co_await l->write();
      *w = 1;
    }(l));
    // Once the writer queues, a new reader must not overtake it.
    EXPECT_TRUE(co_await eventually([&] {
      auto r = l->try_read();
      return !r.has_value();
    }));
    reader.reset();
    co_await writer.join();
    auto r = co_await l->read();
    EXPECT_EQ(*r, 1);
  }());
}

TEST(RwLock, ConcurrentReadersNeverSeeAHalfWrite) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  Runtime rt(4);
  auto torn = run(rt, []() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = std::make_shared<RwLock<Pair>>();
    std::vector<TaskHandle<int>> tasks;
    for (int t = 0; t < 6; ++t) {
      tasks.push_back(spawn(ex, [](std::shared_ptr<RwLock<Pair>> l, bool writer) -> awaitable<int> {
        int torn = 0;
        for (int i = 0; i < 300; ++i) {
          if (writer) {
            auto w = co_await l->write();
            w->a = i;
            if (i % 32 == 0) co_await settle();
            w->b = i;
          } else {
            auto r = co_await l->read();
            if (r->a != r->b) ++torn;
          }
        }
        co_return torn;
      }(l, t < 2)));
    }
    int torn = 0;
    for (auto& t : tasks) torn += (co_await t.join()).value_or(1000);
    co_return torn;
  }());
  EXPECT_EQ(torn, 0);
}

}  // namespace mutex_test
}  // namespace korvel::async
