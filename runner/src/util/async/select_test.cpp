/*
 * Checks which branch a select picks and what it leaves behind in the losers. Most tests make
 * their sources ready beforehand, so the first round of polls decides; the others spawn a task,
 * wait until it is parked in the select, and then notify, advance the clock or cancel. Deadlines
 * run on a ManualClock, so hours and minutes cost no real time.
 */
#include "util/async/select.h"

#include <atomic>
#include <string>
#include <vector>

#include "util/async/test_helpers.h"

namespace korvel::async {
namespace select_test {

using namespace test;

// One row of the priority table: which sources are ready, and the index that must win. The stall
// deadline has no flag because it is due in every row.
struct BiasCase {
  const char* name;
  bool notify_fired;
  bool token_cancelled;
  bool deadline_passed;
  bool item_queued;
  std::size_t winner;
};

// Mirrors a supervision loop: notification, cancellation, flush deadline, next
// event, stall deadline, checked in that order.
TEST(Select, BiasedPicksTheFirstReadyBranchInOrder) {
  // Each row takes away the foremost ready source of the row above, so the expected winner moves
  // back by one, from 0 to 4.
  const BiasCase cases[] = {
      {"all ready", true, true, true, true, 0},
      {"token beats deadline and item", false, true, true, true, 1},
      {"deadline beats a queued item", false, false, true, true, 2},
      {"item beats the stall deadline", false, false, false, true, 3},
      {"only the stall deadline", false, false, false, false, 4},
  };
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    run(rt, [](const BiasCase& c, ManualClock& clock) -> awaitable<void> {
      Notify disconnect;
      CancellationToken token;
      // With room for 4, the single send completes although nobody is receiving yet.
      auto [tx, frames] = channel<std::string>(4);
      if (c.item_queued) {
        EXPECT_TRUE(co_await tx.send("frame"));
      }
      if (c.token_cancelled) token.cancel();
      // Adding 0s makes the deadline equal to now(), which already counts as due; 10s stays ahead
      // because nothing advances this clock.
      auto flush = clock.now() + (c.deadline_passed ? 0s : 10s);
      auto stall = clock.now();  // always due: the last resort
      // The listener has to exist before notify_waiters(), or the notification would go unseen and
      // row one would pick another winner.
      auto listener = disconnect.listen();
      if (c.notify_fired) disconnect.notify_waiters();
      auto r = co_await select_biased(notified(listener), cancelled(token), until(flush, clock),
                                      recv(frames), until(stall, clock));
      EXPECT_EQ(r.index(), c.winner);
      // Whatever won, a losing receive left its item in place.
      if (c.item_queued && r.index() != 3) {
        EXPECT_EQ(frames.try_recv().status, RecvStatus::ok);
      }
    }(c, clock));
  }
}

TEST(Select, LosingReceiveKeepsItsItem) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    auto [wtx, wrx] = watch<int>(0);
    auto [btx, brx] = broadcast<int>(4);
    tx1.send(1);
    tx2.send(2);
    wtx.send(3);
    btx.send(4);
    // All four sources are ready, so index 0 wins and the other three must still hold what was
    // sent.
    auto r = co_await select_biased(recv(rx1), recv(rx2), changed(wrx), recv(brx));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), std::optional<int>(1));
    EXPECT_EQ(rx2.try_recv().value, std::optional<int>(2));
    EXPECT_TRUE(wrx.has_changed());  // the change stays unseen
    auto b = brx.try_recv();
    // The outer optional says that something was there; is_value() rules out a lag report or a
    // closed channel.
    EXPECT_TRUE(b && b->is_value());
    if (b && b->is_value()) {
      EXPECT_EQ(b->value(), 4);
    }
  }());
}

TEST(Select, FairChoiceServesEveryReadySource) {
  constexpr int kRounds = 200;
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    // Each side gets 200 items, so neither can run dry within 200 rounds and both stay ready
    // throughout. Of the 400 sent, 200 must be left at the end.
    for (int i = 0; i < kRounds; ++i) {
      tx1.send(i);
      tx2.send(i);
    }
    int first = 0, second = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await select_fair(recv(rx1), recv(rx2));
      (r.index() == 0 ? first : second)++;
    }
    // With an even choice, one side missing out on all 200 rounds has a chance of about 2 in
    // 2^200, so this does not flake.
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    // Nothing was lost by the losing side.
    EXPECT_EQ(rx1.size() + rx2.size(), static_cast<std::size_t>(kRounds));
  }());
}

TEST(Select, NotificationCountsOnlyOnceTheBranchExists) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Notify n;
    n.notify_waiters();  // before any select: remembered by no one
    // Nobody calls advance() in this part, so the clock has to reach the 5s deadline by itself.
    clock.set_auto_advance(true);
    auto r = co_await select_biased(notified(n), after(5s, clock));
    EXPECT_EQ(r.index(), 1u);
    // From here the deadline must not come due, or it could beat the notification.
    clock.set_auto_advance(false);
    // A notification while the select waits wins.
    auto waiter = spawn(ex, [](Notify n, ManualClock& clock) -> awaitable<std::size_t> {
      auto r = co_await select_biased(notified(n), after(5s, clock));
      co_return r.index();
    }(n, clock));
    // Notifying before the spawned task has built its branch would be missed, so wait for its
    // listener to show up.
    EXPECT_TRUE(co_await eventually([&] { return n.waiter_count() == 1; }));
    n.notify_waiters();
    EXPECT_EQ(co_await waiter.join(), std::optional<std::size_t>(0));
  }(clock));
}

TEST(Select, DisabledBranchesNeverFire) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    Event ready;
    ready.set();
    CancellationToken token;
    token.cancel();
    std::optional<TimePoint> none;
    // The event is set and the token cancelled, so indexes 0 and 1 would win if `enabled` were
    // ignored. The empty deadline stays silent, which leaves index 3.
    auto r = co_await select_biased(when(false, fired(ready)), when(false, cancelled(token)),
                                    until(none, clock), when(true, after(0s, clock)));
    EXPECT_EQ(r.index(), 3u);
  }(clock));
}

TEST(Select, DeadlineFiresWhenTheClockGetsThere) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // tx stays in this frame until the end: dropping it would close the channel, and recv() would
    // win with an empty value.
    auto [tx, rx] = channel<int>(1);
    auto waiter = spawn(ex, [](Receiver<int> rx, ManualClock& clock) -> awaitable<std::size_t> {
      auto r = co_await select_biased(recv(rx), after(300s, clock));
      co_return r.index();
    }(std::move(rx), clock));
    // The 300s count from the moment the spawned task builds its branch. Advancing earlier would
    // push the deadline back, so wait until it sleeps on the clock.
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 1; }));
    // At 299s the select must still be waiting; one more second makes exactly 300 and fires it.
    clock.advance(299s);
    co_await settle();
    EXPECT_FALSE(waiter.is_finished());
    clock.advance(1s);
    EXPECT_EQ(co_await waiter.join(), std::optional<std::size_t>(1));
  }(clock));
}

TEST(Select, MapTransformsOnlyTheWinner) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    tx1.send(20);
    tx2.send(30);
    int calls = 0;
    // map() stores a copy of this lambda in each branch, but both copies count through the same
    // reference.
    auto twice = [&](std::optional<int> v) {
      ++calls;
      return v.value_or(0) * 2;
    };
    auto r = co_await select_biased(map(recv(rx1), twice), map(recv(rx2), twice));
    EXPECT_EQ(std::get<0>(r), 40);
    EXPECT_EQ(calls, 1);
  }());
}

TEST(Select, TaskBranchWinsOrIsCancelledAndAwaited) {
  Runtime rt(4);
  ManualClock clock;
  run(rt, [](ManualClock& clock) -> awaitable<void> {
    // Wins: the awaitable finishes first.
    auto quick = []() -> awaitable<int> { co_return 5; };
    auto r = co_await select_biased(task(quick()), after(1h, clock));
    EXPECT_EQ(std::get<0>(r), 5);

    // Loses: the child is cancelled and gone before the select returns.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    // The flag travels as a parameter, so it lives in the coroutine frame and is set when that
    // frame is destroyed.
    auto slow = [](DropFlag /*kept until the frame goes*/, ManualClock& clock) -> awaitable<int> {
      co_await sleep_for(1h, clock);
      co_return 1;
    };
    Event go;
    go.set();
    // The task comes first in order but is still asleep, so the event that is already set wins.
    auto r2 = co_await select_biased(task(slow(DropFlag(dropped), clock)), fired(go));
    EXPECT_EQ(r2.index(), 1u);
    // Read without any waiting: the child has to be gone by the time the select returns.
    EXPECT_TRUE(dropped->load());
  }(clock));
}

TEST(Select, ExceptionOfATaskBranchReachesTheCaller) {
  Runtime rt(2);
  run(rt, []() -> awaitable<void> {
    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("boom");
      // Not reached, but a co_return is what makes this lambda a coroutine; the exception then
      // surfaces through the awaitable.
      co_return 0;
    };
    Notify never;
    bool caught = false;
    try {
      co_await select_biased(notified(never), task(failing()));
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST(Select, CancelledSelectTakesNothing) {
  Runtime rt(4);
  run(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    // Shared, so the receiver outlives the cancelled task and can be read afterwards.
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
    auto child_gone = std::make_shared<std::atomic<bool>>(false);
    auto selector =
        spawn(ex, [](std::shared_ptr<Receiver<int>> rx, DropFlag flag) -> awaitable<void> {
          Notify never;
          auto forever = [](DropFlag /*kept until the frame goes*/) -> awaitable<void> {
            co_await Notify().wait();
          };
          co_await select_biased(notified(never), recv(*rx), task(forever(std::move(flag))));
          ADD_FAILURE() << "select returned";
        }(shared_rx, DropFlag(child_gone)));
    // Gives the selector time to park in its select before it is cancelled.
    co_await settle();
    selector.cancel();
    EXPECT_FALSE(co_await selector.join());
    EXPECT_TRUE(child_gone->load());
    // Sent after the select was abandoned; a receive it had left behind could swallow this item.
    tx.send(9);
    EXPECT_EQ(shared_rx->try_recv().value, std::optional<int>(9));
  }());
}

}  // namespace select_test
}  // namespace korvel::async
