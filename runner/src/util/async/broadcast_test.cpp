/*
 * Checks a broadcast in which a receiver that falls behind is told how many values it missed,
 * while the sender goes on. The single-threaded tests mostly read with drain_now, which turns
 * results into short strings that can be compared as one list. The last two tests use a
 * four-thread Runtime and recv(), so sending, waiting and closing happen in different tasks. Their
 * readers are coroutines that own a receiver and loop until the close, or until a value is wrong.
 */
#include "util/async/broadcast.h"

#include <string>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace broadcast_test {

using namespace test;

// Reads what is available now, as text: "v3" value, "lag2" lag report, "closed".
std::vector<std::string> drain_now(BroadcastReceiver<int>& rx) {
  std::vector<std::string> out;
  // An empty optional means nothing is ready yet and ends the loop without an entry; a close is a
  // result of its own and leaves through the break.
  while (auto r = rx.try_recv()) {
    if (r->is_value())
      out.push_back("v" + std::to_string(r->value()));
    else if (r->is_lagged())
      out.push_back("lag" + std::to_string(r->missed()));
    else {
      out.push_back("closed");
      break;
    }
  }
  return out;
}

struct LagCase {
  const char* name;
  std::size_t capacity;
  int sends;
  bool close;
  std::vector<std::string> expected;
};

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  // The newest values survive and the lag report comes ahead of them. In the fourth case capacity
  // 2 takes sends 0 to 4, so 3 and 4 remain, three are missed, and the close is read last.
  const LagCase cases[] = {
      {"within capacity", 3, 3, false, {"v0", "v1", "v2"}},
      {"two over capacity", 3, 5, false, {"lag2", "v2", "v3", "v4"}},
      {"capacity one", 1, 4, false, {"lag3", "v3"}},
      {"lag then close", 2, 5, true, {"lag3", "v3", "v4", "closed"}},
      {"close drains first", 4, 2, true, {"v0", "v1", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sends; ++i) EXPECT_EQ(tx.send(i), 1u);
    if (c.close) tx.close();
    EXPECT_EQ(drain_now(rx), c.expected);
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueFromItsSubscription) {
  auto [tx, rx] = broadcast<int>(8);
  tx.send(1);
  // A subscription starts at the next send, so this one misses 1, while the copy made below still
  // has 1 ahead of it.
  auto late = tx.subscribe();
  auto copy = rx;  // continues from rx's position
  tx.send(2);
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(drain_now(rx), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(drain_now(copy), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(drain_now(late), (std::vector<std::string>{"v2"}));
}

TEST(Broadcast, SendWithoutReceiversOrAfterCloseReachesNoOne) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  // send returns how many receivers it reached. Value 1 reaches none, and the later subscriber
  // does not get it either.
  EXPECT_EQ(tx.send(1), 0u);
  auto sub = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  tx.close();
  EXPECT_EQ(tx.send(3), 0u);
  EXPECT_EQ(drain_now(sub), (std::vector<std::string>{"v2", "closed"}));
}

TEST(Broadcast, DefaultConstructedEndsBelongToNoBroadcast) {
  BroadcastSender<int> tx;
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.close();
  auto sub = tx.subscribe();
  BroadcastReceiver<int> rx;
  EXPECT_EQ(drain_now(sub), (std::vector<std::string>{"closed"}));
  EXPECT_EQ(drain_now(rx), (std::vector<std::string>{"closed"}));
  Runtime rt(1);
  EXPECT_TRUE(run(rt, rx.recv()).is_closed());
}

TEST(Broadcast, LastSenderDroppedClosesForWaitingReceivers) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = broadcast<int>(4);
    // The receiver is a parameter because parameters are copied into the coroutine frame, whereas
    // captures would die with the temporary lambda.
    auto waiter = spawn(ex, [](BroadcastReceiver<int> rx) -> awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      for (;;) {
        auto r = co_await rx.recv();
        if (r.is_closed()) break;
        seen.push_back(r.is_value() ? "v" + std::to_string(r.value()) : "lag");
      }
      co_return seen;
    }(rx));
    co_await settle();
    tx.send(7);
    // Assigning an empty sender drops the only real one, which closes the broadcast; 7 must still
    // arrive before the close.
    tx = BroadcastSender<int>();
    auto seen = co_await waiter.join();
    EXPECT_EQ(seen, std::optional<std::vector<std::string>>(std::vector<std::string>{"v7"}));
  }());
}

TEST(Broadcast, ConcurrentReceiversEachSeeAllOrALag) {
  constexpr int kValues = 2000;
  constexpr int kReceivers = 4;
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = broadcast<int>(16);
    std::vector<TaskHandle<bool>> readers;
    for (int i = 0; i < kReceivers; ++i) {
      readers.push_back(spawn(ex, [](BroadcastReceiver<int> rx) -> awaitable<bool> {
        // Values arrive in order; a lag report accounts exactly for a gap.
        int expected = 0;
        for (;;) {
          auto r = co_await rx.recv();
          if (r.is_closed()) co_return expected == kValues;
          if (r.is_lagged()) {
            // With expected at 10, a report of 5 missed means that the next value must be 15.
            expected += static_cast<int>(r.missed());
            continue;
          }
          if (r.value() != expected) co_return false;
          ++expected;
        }
      }(rx)));
    }
    // The readers hold copies made before the first send, so each of them must account for the
    // values from 0 on.
    rx = BroadcastReceiver<int>();
    for (int i = 0; i < kValues; ++i) {
      tx.send(i);
      // The bursts of 64 sends are four times the capacity, so a slow reader really does lag.
      if (i % 64 == 0) co_await settle();
    }
    tx.close();
    for (auto& r : readers) EXPECT_EQ(co_await r.join(), std::optional<bool>(true));
  }());
}

}  // namespace broadcast_test
}  // namespace korvel::async
