#include "util/async/blocking.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/async/blocking_pool.h"
#include "util/async/test_helpers.h"

namespace korvel::async {
namespace blocking_test {

using namespace test;

// What blocked jobs and the test wait on. Not std::latch: where there is no
// futex (Windows), libstdc++ 12 builds it on a small shared table of mutexes
// and condition variables, and a count_down that comes while a waiter is
// still taking that table's mutex is lost, so the waiter never wakes (a
// job that counts one latch down and waits on the next hangs so under wine).
class Countdown {
 public:
  explicit Countdown(std::ptrdiff_t count) : left_(count) {}
  void count_down() {
    std::lock_guard lock(m_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::ptrdiff_t left_;  // guarded by m_
};

// With a single worker, a blocking job that waits for another task can only
// finish when it runs off the worker thread.
TEST(SpawnBlocking, RunsOffTheWorkerThreads) {
  Runtime rt(1);
  auto r = run(rt, []() -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto gate = std::make_shared<Countdown>(1);
    auto opener = spawn(ex, [](std::shared_ptr<Countdown> gate) -> awaitable<void> {
      co_await settle();
      gate->count_down();
    }(gate));
    // Named first: a capturing lambda inside a co_await expression is destroyed
    // twice by g++ 12.
    auto job = [gate] {
      gate->wait();
      return std::string("done");
    };
    auto text = co_await spawn_blocking(job);
    co_await opener.join();
    co_return text;
  }());
  EXPECT_EQ(r, "done");
}

TEST(SpawnBlocking, VoidJobsAndExceptions) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    int ran = 0;
    auto job = [&ran] { ran = 1; };
    co_await spawn_blocking(job);
    EXPECT_EQ(ran, 1);
    bool caught = false;
    try {
      auto failing = []() -> int { throw std::runtime_error("io"); };
      co_await spawn_blocking(failing);
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_GE(blocking_pool_size(ex), 1u);
  }());
}

// The pool starts threads as jobs wait for one, never more than its limit,
// and lets them go once it has had no work for a while: a burst of jobs that
// block together runs them together, and afterwards no thread is left.
TEST(SpawnBlocking, ThePoolGrowsWithItsWorkAndEmptiesWhenIdle) {
  detail::set_blocking_idle_linger(std::chrono::milliseconds(20));
  Runtime rt(2);
  const auto ex = rt.get_executor();
  struct Case {
    std::string name;
    int jobs;
  };
  const std::size_t limit = std::max(4u, std::thread::hardware_concurrency());
  const Case cases[] = {{"one job", 1},
                        {"three at once", 3},
                        {"more than the limit", static_cast<int>(limit) + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto running = static_cast<std::size_t>(std::min<int>(c.jobs, static_cast<int>(limit)));
    // The first `running` jobs each count down once.
    auto started = std::make_shared<Countdown>(static_cast<std::ptrdiff_t>(running));
    auto starts = std::make_shared<std::atomic<std::size_t>>(0);
    auto release = std::make_shared<Countdown>(1);
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < c.jobs; ++i) {
      tasks.push_back(rt.spawn([](std::shared_ptr<Countdown> started,
                                  std::shared_ptr<std::atomic<std::size_t>> starts,
                                  std::size_t running, std::shared_ptr<Countdown> release,
                                  std::shared_ptr<std::atomic<int>> ran) -> awaitable<void> {
        auto job = [started, starts, running, release, ran] {
          if (starts->fetch_add(1) < running) started->count_down();
          release->wait();
          ++*ran;
        };
        co_await spawn_blocking(job);
      }(started, starts, running, release, ran)));
    }
    // Every job that can run at once is running, each on a thread of its own.
    started->wait();
    EXPECT_EQ(blocking_pool_size(ex), running);
    release->count_down();
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
    EXPECT_EQ(ran->load(), c.jobs);
    // Counted without joining anything: the ended threads are joined by the
    // pool itself, not left to a later job.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (detail::blocking_threads(ex).running != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const detail::BlockingThreads idle = detail::blocking_threads(ex);
    EXPECT_EQ(idle.running, 0u) << "idle threads stayed";
    EXPECT_LE(idle.ended_unjoined, 1u) << "ended threads kept their stacks";
    EXPECT_EQ(blocking_pool_size(ex), 0u);
  }
  detail::set_blocking_idle_linger(std::chrono::seconds(2));
}

}  // namespace blocking_test
}  // namespace korvel::async
