/*
 * Checks how with_timeout and until_cancelled settle the race between an operation and whatever
 * may stop it: a limit, a token, or cancellation of the calling task. The clock-driven tests spawn
 * the wrapped operation, wait until its sleeps are armed and then move a ManualClock, so the order
 * of events is fixed. Results come back through join(), whose outer optional is empty for a
 * cancelled task.
 */
#include "util/async/timeout.h"

#include <atomic>
#include <string>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace timeout_test {

using namespace test;

awaitable<int> answer_after(Duration d, Clock& clock) {
  co_await sleep_for(d, clock);
  co_return 42;
}

struct TimeoutCase {
  const char* name;
  Duration work;
  Duration limit;
  std::size_t sleepers;  // armed sleeps to wait for before moving the clock
  Duration advance;
  std::optional<int> expected;
};

TEST(Timeout, ResultOrEmptyOnExpiry) {
  // Two sleepers are the operation's and the limit's: in "limit first" the clock moves 2s, which
  // reaches the limit but not the 5s of work. Rows with 0 sleepers must settle with the clock
  // standing still.
  const TimeoutCase cases[] = {
      {"finishes first", 1s, 2s, 2, 1s, 42},
      {"limit first", 5s, 2s, 2, 2s, std::nullopt},
      {"instant", 0s, 1s, 0, 0s, 42},
      {"zero limit with work", 1s, 0s, 0, 0s, std::nullopt},
  };
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto r = run(rt, [](const TimeoutCase& c, ManualClock& clock) -> awaitable<std::optional<int>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto h = spawn(ex, with_timeout(answer_after(c.work, clock), c.limit, clock));
      EXPECT_TRUE(co_await eventually(
          [&] { return h.is_finished() || clock.sleeper_count() == c.sleepers; }));
      clock.advance(c.advance);
      auto r = co_await h.join();
      // An empty join becomes -1, which no row expects, so a task without a result cannot pass for
      // a timeout.
      co_return r.value_or(std::optional<int>(-1));
    }(c, clock));
    EXPECT_EQ(r, c.expected);
  }
}

TEST(Timeout, VoidOperationReportsCompletion) {
  Runtime rt(2);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = spawn(ex, with_timeout(sleep_for(1s, clock), 2s, clock));
    auto late = spawn(ex, with_timeout(sleep_for(3s, clock), 2s, clock));
    // Two sleeps per task. One second completes the 1s sleep; the next brings the clock to 2s,
    // where the late task meets its limit with its 3s sleep pending.
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 4; }));
    clock.advance(1s);
    EXPECT_EQ(co_await done.join(), std::optional<bool>(true));
    clock.advance(1s);
    EXPECT_EQ(co_await late.join(), std::optional<bool>(false));
  }(clock));
}

// An operation that finishes even though it was asked to stop is not reported as
// timed out: its result is kept.
TEST(Timeout, ResultProducedWhileBeingCancelledStillCounts) {
  Runtime rt(2);
  ManualClock clock;
  clock.set_auto_advance(true);
  auto r = run(rt, [](ManualClock& clock) -> awaitable<std::optional<int>> {
    auto stubborn = [](ManualClock& clock) -> awaitable<int> {
      try {
        co_await sleep_for(1h, clock);
      } catch (const boost::system::system_error&) {
      }
      co_return 7;
    };
    co_return co_await with_timeout(stubborn(clock), 1s, clock);
  }(clock));
  EXPECT_EQ(r, 7);
}

TEST(Timeout, ExceptionOfTheOperationIsRethrown) {
  Runtime rt(2);
  auto what = run(rt, []() -> awaitable<std::string> {
    auto failing = []() -> awaitable<int> {
      throw std::logic_error("bad");
      // Makes the lambda a coroutine, so it throws when awaited and not while with_timeout's
      // argument is being built.
      co_return 0;
    };
    try {
      co_await with_timeout(failing(), 1s);
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(what, "bad");
}

TEST(Timeout, CancellingTheCallerCancelsTheOperation) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto op = [](DropFlag /*kept until the frame goes*/) -> awaitable<int> {
      // Nobody else can reach this temporary Notify, so only cancellation ends the wait.
      co_await Notify().wait();
      co_return 1;
    };
    auto caller = spawn(ex, with_timeout(op(DropFlag(gone)), 1h));
    co_await settle();
    caller.cancel();
    EXPECT_FALSE((co_await caller.join()).has_value());
    // Read right after join(): the operation's frame must already be gone by then.
    EXPECT_TRUE(gone->load());
  }());
}

TEST(Timeout, UntilCancelledStopsOnTheToken) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    CancellationToken token;
    auto waiter = spawn(ex, until_cancelled(Notify().wait(), token));
    co_await settle();
    token.cancel();
    EXPECT_EQ(co_await waiter.join(), std::optional<bool>(false));
    auto quick = []() -> awaitable<int> { co_return 3; };
    EXPECT_EQ(co_await until_cancelled(quick(), CancellationToken()), std::optional<int>(3));
  }());
}

}  // namespace timeout_test
}  // namespace korvel::async
