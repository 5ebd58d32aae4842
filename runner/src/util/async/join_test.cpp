#include "util/async/join.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace join_test {

using namespace test;

awaitable<int> after_steps(int id, Duration d, Clock& clock) {
  co_await sleep_for(d, clock);
  co_return id;
}

TEST(JoinAll, WaitsForAllAndKeepsListOrder) {
  Runtime rt(4);
  ManualClock clock;
  clock.set_auto_advance(true);
  auto got = run(rt, [](ManualClock& clock) -> awaitable<std::vector<int>> {
    std::vector<awaitable<int>> ops;
    ops.push_back(after_steps(0, 3s, clock));
    ops.push_back(after_steps(1, 1s, clock));
    ops.push_back(after_steps(2, 2s, clock));
    co_return co_await join_all(std::move(ops));
  }(clock));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(JoinAll, EmptyListAndVoidOperations) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    EXPECT_TRUE((co_await join_all(std::vector<awaitable<int>>())).empty());
    auto count = std::make_shared<std::atomic<int>>(0);
    std::vector<awaitable<void>> ops;
    for (int i = 0; i < 5; ++i) {
      ops.push_back([](std::shared_ptr<std::atomic<int>> c) -> awaitable<void> {
        ++*c;
        co_return;
      }(count));
    }
    co_await join_all(std::move(ops));
    EXPECT_EQ(count->load(), 5);
  }());
}

TEST(JoinAll, TimeoutCancelsTheStragglers) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto op = [](Duration d, ManualClock& clock,
                 std::shared_ptr<std::atomic<int>> finished) -> awaitable<void> {
      co_await sleep_for(d, clock);
      ++*finished;
    };
    std::vector<awaitable<void>> ops;
    ops.push_back(op(1s, clock, finished));
    ops.push_back(op(10s, clock, finished));
    auto h = spawn(ex, with_timeout(join_all(std::move(ops)), 5s, clock));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 3; }));
    clock.advance(1s);
    EXPECT_TRUE(co_await eventually([&] { return finished->load() == 1; }));
    clock.advance(4s);
    EXPECT_EQ(co_await h.join(), std::optional<bool>(false));
    EXPECT_EQ(finished->load(), 1);
    EXPECT_EQ(clock.sleeper_count(), 0u);  // the straggler's sleep is gone
  }(clock));
}

TEST(JoinAll, FirstExceptionIsRethrownAfterAllEnd) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    auto ok_ran = std::make_shared<std::atomic<bool>>(false);
    std::vector<awaitable<int>> ops;
    ops.push_back([]() -> awaitable<int> {
      throw std::runtime_error("first");
      co_return 0;
    }());
    ops.push_back([](std::shared_ptr<std::atomic<bool>> ran) -> awaitable<int> {
      ran->store(true);
      co_return 1;
    }(ok_ran));
    bool caught = false;
    try {
      co_await join_all(std::move(ops));
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "first";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(ok_ran->load());
  }());
}

}  // namespace join_test
}  // namespace korvel::async
