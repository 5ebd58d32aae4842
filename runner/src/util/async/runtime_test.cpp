#include "util/async/runtime.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::async {
namespace runtime_test {

using namespace test;

awaitable<void> park_forever(DropFlag /*kept until the frame goes*/) { co_await Notify().wait(); }

TEST(Runtime, DefaultsToOneWorkerPerLogicalProcessorUpToFour) {
  Runtime rt;
  EXPECT_EQ(rt.thread_count(), std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

TEST(Runtime, BlockOnReturnsTheResultAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 4; }()), 4);
  EXPECT_THROW(rt.block_on([]() -> awaitable<int> {
    throw std::runtime_error("x");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(Runtime, TasksRunInParallelOnWorkers) {
  Runtime rt(4);
  // Each task blocks its thread briefly, so more than one worker gets to run them
  // (spawn never runs the new task inline in the spawner).
  auto ids = run(rt, []() -> awaitable<std::size_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto seen = std::make_shared<std::mutex>();
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn(ex,
                            [](std::shared_ptr<std::mutex> m,
                               std::shared_ptr<std::vector<std::thread::id>> t) -> awaitable<void> {
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                              std::lock_guard lock(*m);
                              t->push_back(std::this_thread::get_id());
                              co_return;
                            }(seen, threads)));
    }
    for (auto& t : tasks) co_await t.join();
    std::sort(threads->begin(), threads->end());
    co_return static_cast<std::size_t>(std::unique(threads->begin(), threads->end()) -
                                       threads->begin());
  }());
  EXPECT_GT(ids, 1u);
}

struct CancelCase {
  const char* name;
  bool cancel_before_start;
};

TEST(TaskHandle, CancelStopsAParkedOrUnstartedTask) {
  const CancelCase cases[] = {{"parked", false}, {"not started", true}};
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(rt, [](bool before) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto gone = std::make_shared<std::atomic<bool>>(false);
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto body = [](DropFlag /*kept until the frame goes*/,
                     std::shared_ptr<std::atomic<bool>> started) -> awaitable<int> {
        started->store(true);
        co_await Notify().wait();
        co_return 1;
      };
      TaskHandle<int> h;
      if (before) {
        // Queued behind this task on a strand of its own, but cancelled at once.
        h = spawn(ex, body(DropFlag(gone), started));
        h.cancel();
      } else {
        h = spawn(ex, body(DropFlag(gone), started));
        EXPECT_TRUE(co_await eventually([&] { return started->load(); }));
        h.cancel();
      }
      EXPECT_EQ(co_await h.join(), std::nullopt);
      EXPECT_TRUE(h.is_finished());
      EXPECT_TRUE(co_await eventually([&] { return gone->load(); }));
      h.cancel();  // after the end: harmless
    }(c.cancel_before_start));
  }
}

TEST(TaskHandle, ExceptionEndsTheTaskWithoutAResult) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> awaitable<int> {
    throw std::runtime_error("escaped");
    co_return 1;
  }());
  EXPECT_EQ(run(rt, h.join()), std::nullopt);
}

TEST(TaskHandle, AMoveOnlyResultGoesToTheFirstJoin) {
  Runtime rt(2);
  auto h =
      rt.spawn([]() -> awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  auto first = run(rt, h.join());
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(**first, 7);
  EXPECT_FALSE(run(rt, h.join()).has_value()) << "the value was handed out twice";
}

TEST(TaskGroup, CancelAllAndWaitIdle) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup group(ex);
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    for (int i = 0; i < 5; ++i) {
      flags.push_back(std::make_shared<std::atomic<bool>>(false));
      group.spawn(park_forever(DropFlag(flags.back())));
    }
    auto quick = group.spawn([]() -> awaitable<int> { co_return 2; }());
    EXPECT_EQ(co_await quick.join(), std::optional<int>(2));
    EXPECT_EQ(group.size(), 5u);
    group.cancel_all();
    co_await group.wait_idle();
    EXPECT_EQ(group.size(), 0u);
    for (auto& f : flags) EXPECT_TRUE(f->load());
  }());
}

// Shutdown cancels tracked tasks; those that refuse to stop are dropped with the
// context (their frames destroyed, not leaked).
TEST(Runtime, ShutdownCancelsThenDropsOutstandingTasks) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto cancelled_done = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    rt.spawn([](DropFlag /*kept until the frame goes*/, std::shared_ptr<std::atomic<bool>> done,
                std::shared_ptr<std::atomic<int>> started) -> awaitable<void> {
      ++*started;
      try {
        co_await Notify().wait();
      } catch (const boost::system::system_error&) {
        done->store(true);
        throw;
      }
    }(DropFlag(cancelled), cancelled_done, started));
    rt.spawn([](DropFlag /*kept until the frame goes*/,
                std::shared_ptr<std::atomic<int>> started) -> awaitable<void> {
      ++*started;
      auto w = Waker::make();
      co_await w->wait_ignoring_cancellation();  // deaf to cancellation
    }(DropFlag(dropped), started));
    EXPECT_TRUE(run(rt, eventually([&] { return started->load() == 2; })));
    rt.shutdown(std::chrono::milliseconds(200));
    EXPECT_EQ(rt.task_count(), 0u);
  }
  EXPECT_TRUE(cancelled_done->load());
  EXPECT_TRUE(cancelled->load());
  EXPECT_TRUE(dropped->load());
}

// A frame destroyed at shutdown may start clean-up work from a destructor (a
// session stopping its agent, say). Nothing will run that task any more: its
// body is destroyed at once, unstarted, never left queued on a dead context.
TEST(Runtime, ATaskSpawnedWhileFramesAreDroppedIsDestroyedUnstarted) {
  struct SpawnsOnDestroy {
    executor ex;
    std::shared_ptr<std::atomic<bool>> body_dropped;
    std::shared_ptr<std::atomic<bool>> body_ran;
    SpawnsOnDestroy(executor e, std::shared_ptr<std::atomic<bool>> dropped,
                    std::shared_ptr<std::atomic<bool>> ran)
        : ex(std::move(e)), body_dropped(std::move(dropped)), body_ran(std::move(ran)) {}
    SpawnsOnDestroy(SpawnsOnDestroy&& o) noexcept = default;
    ~SpawnsOnDestroy() {
      if (!body_dropped) return;  // moved from
      auto cleanup = [](DropFlag, std::shared_ptr<std::atomic<bool>> ran) -> awaitable<void> {
        ran->store(true);
        co_return;
      };
      spawn(ex, cleanup(DropFlag(body_dropped), body_ran));
    }
  };
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    rt.spawn([](SpawnsOnDestroy /*kept until the frame goes*/,
                std::shared_ptr<std::atomic<bool>> started) -> awaitable<void> {
      started->store(true);
      auto w = Waker::make();
      co_await w->wait_ignoring_cancellation();  // deaf to cancellation
    }(SpawnsOnDestroy(rt.get_executor(), dropped, ran), started));
    EXPECT_TRUE(run(rt, eventually([&] { return started->load(); })));
    rt.shutdown(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dropped->load());
  EXPECT_FALSE(ran->load());
}

// A task's I/O objects may come from another worker's context (the runtime's own
// executor, say): their waits still resume the task, and a task parked on one
// when the runtime stops is dropped without touching a context already gone.
struct ForeignObjectCase {
  const char* name;
  std::chrono::milliseconds expiry;
  bool completes;
};

TEST(Runtime, ObjectsOfAnotherWorkersContextServeTasksOnEveryWorker) {
  const ForeignObjectCase cases[] = {
      {"the wait completes", std::chrono::milliseconds(1), true},
      {"the parked task is dropped at shutdown", std::chrono::hours(1), false},
  };
  constexpr int kTasks = 8;  // twice round the workers
  for (const ForeignObjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto completed = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::atomic<bool>>> dropped;
    {
      Runtime rt(4);
      for (int i = 0; i < kTasks; ++i) {
        dropped.push_back(std::make_shared<std::atomic<bool>>(false));
        rt.spawn([](DropFlag /*kept until the frame goes*/, executor home,
                    std::chrono::milliseconds expiry, std::shared_ptr<std::atomic<int>> started,
                    std::shared_ptr<std::atomic<int>> completed) -> awaitable<void> {
          boost::asio::steady_timer timer(home, expiry);
          ++*started;
          // Deaf to cancellation, so that the long wait outlasts the grace.
          co_await timer.async_wait(boost::asio::bind_cancellation_slot(
              boost::asio::cancellation_slot(), boost::asio::use_awaitable));
          ++*completed;
        }(DropFlag(dropped.back()), rt.get_executor(), c.expiry, started, completed));
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto ready = [&] {
        return started->load() == kTasks && (!c.completes || completed->load() == kTasks);
      };
      while (!ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(ready());
      rt.shutdown(std::chrono::milliseconds(50));
      EXPECT_EQ(rt.task_count(), 0u);
    }
    EXPECT_EQ(completed->load(), c.completes ? kTasks : 0);
    for (auto& d : dropped) EXPECT_TRUE(d->load());
  }
}

// A handler that never returns (a synchronous call into the system that never
// comes back) holds its worker: the shutdown leaves that worker behind once
// its bound has passed, says so, and returns, rather than waiting on it for
// ever. The worker is let go afterwards.
TEST(Runtime, AWorkerStuckInAHandlerDoesNotHoldTheShutdownPastItsBound) {
  util::log::CaptureSink logs{util::log::Filter(util::log::Level::kWarn)};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Runtime rt(2);
  boost::asio::post(rt.context(), [released, &entered] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::promise<void> shut;
  std::future<void> shut_down = shut.get_future();
  std::thread stopping([&] {
    rt.shutdown(std::chrono::milliseconds(0), std::chrono::milliseconds(200));
    shut.set_value();
  });
  // Far beyond the bound: only a shutdown that waits on the handler gets here.
  const bool returned = shut_down.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  stopping.join();
  EXPECT_TRUE(returned) << "the shutdown waited for a worker stuck in a handler";
  EXPECT_TRUE(logs.contains("still inside a handler at the bound"))
      << ::testing::PrintToString(logs.lines());
}

}  // namespace runtime_test
}  // namespace korvel::async
