/*
 * Checks bounded and unbounded channels at their edges: closing with items queued, sending to a
 * receiver that is gone, waiting for room, and cancelling a send or a receive. Most tests run one
 * coroutine on a four-thread Runtime, which spawns further tasks where two sides must overlap. A
 * receive loop ends only when the channel is closed and drained, so tests with such loops also
 * depend on the senders being dropped at the right moment. Timeouts use a ManualClock that
 * advances itself.
 */
#include "util/async/channel.h"

#include <atomic>
#include <string>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace channel_test {

using namespace test;

// How a channel with queued items gets closed.
enum class Closer { drop_senders, receiver_close };

TEST(Channel, ClosingKeepsQueuedItemsForTheReceiver) {
  const Closer closers[] = {Closer::drop_senders, Closer::receiver_close};
  const bool bounded_kinds[] = {true, false};
  Runtime rt(4);
  for (auto closer : closers) {
    for (bool bounded : bounded_kinds) {
      SCOPED_TRACE(std::string(closer == Closer::drop_senders ? "drop senders" : "receiver close") +
                   (bounded ? ", bounded" : ", unbounded"));
      auto drained = run(rt, [](Closer closer, bool bounded) -> awaitable<std::vector<int>> {
        // Declared outside the branches so that it outlives tx. The sender dies at the end of its
        // branch, which is the whole close in the drop_senders case.
        Receiver<int> rx;
        if (bounded) {
          auto [tx, r] = channel<int>(3);
          rx = std::move(r);
          // Three sends just fill capacity 3; a fourth before any receive would wait forever in
          // this single task.
          for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tx.send(i));
          if (closer == Closer::receiver_close) {
            rx.close();
            EXPECT_FALSE(co_await tx.send(4));
          }
        } else {
          auto [tx, r] = unbounded_channel<int>();
          rx = std::move(r);
          for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
          if (closer == Closer::receiver_close) {
            rx.close();
            EXPECT_FALSE(tx.send(4));
          }
        }
        std::vector<int> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
        co_return got;
      }(closer, bounded));
      EXPECT_EQ(drained, (std::vector<int>{1, 2, 3}));
    }
  }
}

TEST(Channel, SendToDroppedReceiverFails) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto [utx, urx] = unbounded_channel<int>();
    { auto gone = std::move(rx); }
    { auto gone = std::move(urx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(1));
    EXPECT_EQ(tx.try_send(1), SendStatus::closed);
    EXPECT_FALSE(utx.send(1));
  }());
}

TEST(Channel, SenderWaitingForRoomFailsWhenReceiverGoes) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    // Takes the only slot, so the spawned send of 2 has to wait for room.
    EXPECT_TRUE(co_await tx.send(1));
    auto blocked =
        spawn(ex, [](Sender<int> tx) -> awaitable<bool> { co_return co_await tx.send(2); }(tx));
    co_await settle();
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    // Dropping the receiver wakes the waiting sender, whose loop checks again, finds the channel
    // no longer accepting and returns false.
    EXPECT_EQ(co_await blocked.join(), std::optional<bool>(false));
  }());
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  Runtime rt(4);
  auto got = run(rt, []() -> awaitable<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    int v = 0;
    // The assignment yields v itself, an lvalue, so this calls the overload that takes a reference
    // and could leave the value with the caller.
    EXPECT_EQ(tx.try_send(v = 0), SendStatus::sent);
    EXPECT_EQ(tx.try_send(v = 1), SendStatus::sent);
    int kept = 2;
    EXPECT_EQ(tx.try_send(kept), SendStatus::full);
    EXPECT_EQ(kept, 2);  // not moved from when refused
    // Moving tx hands over the only sender. When the producer ends, the channel closes and the
    // loop below can finish; a sender kept here would make it wait forever.
    auto producer = spawn(ex, [](Sender<int> tx) -> awaitable<void> {
      for (int i = 2; i < 10; ++i) EXPECT_TRUE(co_await tx.send(i));
    }(std::move(tx)));
    std::vector<int> got;
    while (auto item = co_await rx.recv()) {
      EXPECT_LE(rx.size(), 2u);
      got.push_back(*item);
    }
    co_await producer.join();
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  Runtime rt(4);
  auto last = run(rt, []() -> awaitable<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<std::pair<int, int>>(4);
    for (int p = 0; p < kProducers; ++p) {
      // The handles are not kept: the receive loop ends once every producer has released its
      // sender, and that serves as the join.
      spawn(ex, [](Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
      }(tx, p));
    }
    tx = Sender<std::pair<int, int>>();  // only the producers hold senders now
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      // next holds the item number due from each producer. Items of different producers may mix,
      // but each producer's own must come as 0, 1, 2 and so on, which leaves 500 at the end.
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
    }
    co_return next;
  }());
  EXPECT_EQ(last, std::vector<int>(kProducers, kItems));
}

TEST(Channel, CancelledSendQueuesNothing) {
  Runtime rt(4);
  ManualClock clock;
  // The clock jumps to a deadline as soon as a wait is armed on it, so the timeout passes without
  // a real second going by.
  clock.set_auto_advance(true);
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_FALSE(co_await with_timeout(tx.send(2), 1s, clock));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    // Reading 1 made room, so a 2 left behind by the timed-out send would show up here. The status
    // is empty, not closed, because tx is still alive.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  }(clock));
}

TEST(Channel, TimedOutReceiveLeavesTheLaterItem) {
  Runtime rt(4);
  ManualClock clock;
  clock.set_auto_advance(true);
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    auto r = co_await with_timeout(rx.recv(), 30s, clock);
    EXPECT_FALSE(r.has_value());
    tx.send("kept");
    // Had the timed-out receive stayed active, it could have taken this item and left the second
    // receive waiting.
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("kept"));
  }(clock));
}

// A receive cancelled at the moment an item arrives either returns the item or
// leaves it in the channel; it never swallows it.
TEST(Channel, ReceiveCancelledWhileItemArrivesNeverLosesIt) {
  constexpr int kRounds = 300;
  Runtime rt(4);
  auto lost = run(rt, []() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto [tx, rx] = unbounded_channel<int>();
      // Shared because the test looks into the channel after the task has ended. The receiver
      // allows one reader at a time, so try_recv comes only after the join.
      auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
      auto receiver =
          spawn(ex, [](std::shared_ptr<Receiver<int>> rx) -> awaitable<std::optional<int>> {
            co_return co_await rx->recv();
          }(shared_rx));
      auto sender = spawn(ex, [](UnboundedSender<int> tx, int v) -> awaitable<void> {
        tx.send(v);
        co_return;
      }(tx, round));
      // Odd rounds give both tasks time to run before the cancel, even rounds cancel right away,
      // so the cancel lands at different points of the receive.
      if (round % 2) co_await settle();
      receiver.cancel();
      auto got = co_await receiver.join();
      // Without this join an item not yet sent would be counted as lost.
      co_await sender.join();
      // The outer optional is empty when the task was cancelled, the inner one when recv()
      // returned no item.
      bool taken = got.has_value() && got->has_value();
      bool left = shared_rx->try_recv().status == RecvStatus::ok;
      if (taken == left) ++lost;  // lost (neither) or duplicated (both)
    }
    co_return lost;
  }());
  EXPECT_EQ(lost, 0);
}

}  // namespace channel_test
}  // namespace korvel::async
