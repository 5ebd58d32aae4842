#include "util/async/oneshot.h"

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace oneshot_test {

using namespace test;

enum class SenderAct { send_before, send_later, drop_before, drop_later };

struct OneshotCase {
  const char* name;
  SenderAct act;
  std::optional<int> expected;
};

TEST(Oneshot, ReceiverSeesValueOrDroppedSender) {
  const OneshotCase cases[] = {
      {"sent before recv", SenderAct::send_before, 7},
      {"sent while recv waits", SenderAct::send_later, 7},
      {"dropped before recv", SenderAct::drop_before, std::nullopt},
      {"dropped while recv waits", SenderAct::drop_later, std::nullopt},
  };
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(rt, [](SenderAct act) -> awaitable<std::optional<int>> {
      auto [tx, rx] = oneshot<int>();
      auto ex = co_await boost::asio::this_coro::executor;
      if (act == SenderAct::send_before) {
        EXPECT_TRUE(tx.send(7));
      }
      if (act == SenderAct::drop_before) tx = OneshotSender<int>();
      auto h = spawn(ex, [](OneshotSender<int> tx, SenderAct act) -> awaitable<void> {
        co_await settle();
        if (act == SenderAct::send_later) tx.send(7);
        // drop_later: dropped here, unsent
      }(std::move(tx), act));
      auto r = co_await rx.recv();
      co_await h.join();
      co_return r;
    }(c.act));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Oneshot, SendToDroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, TryRecvReportsEachState) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  tx.send(3);
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, RecvStatus::ok);
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(Oneshot, CancelledRecvKeepsTheValueForTheNextRecv) {
  Runtime rt(4);
  ManualClock clock;
  clock.set_auto_advance(true);
  auto got = run(rt, [](ManualClock& clock) -> awaitable<std::optional<int>> {
    auto [tx, rx] = oneshot<int>();
    auto first = co_await with_timeout(rx.recv(), 5s, clock);
    EXPECT_FALSE(first.has_value());
    tx.send(11);
    co_return co_await rx.recv();
  }(clock));
  EXPECT_EQ(got, 11);
}

}  // namespace oneshot_test
}  // namespace korvel::async
