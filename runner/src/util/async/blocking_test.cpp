#include "util/async/blocking.h"

#include <latch>
#include <stdexcept>
#include <string>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace blocking_test {

using namespace test;

// With a single worker, a blocking job that waits for another task can only
// finish when it runs off the worker thread.
TEST(SpawnBlocking, RunsOffTheWorkerThreads) {
  Runtime rt(1);
  auto r = run(rt, []() -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto gate = std::make_shared<std::latch>(1);
    auto opener = spawn(ex, [](std::shared_ptr<std::latch> gate) -> awaitable<void> {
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

}  // namespace blocking_test
}  // namespace korvel::async
