#include "tui/frame_requester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tui/app_event.h"
// The events own overlays, destroyed here.
#include "tui/overlay.h"

namespace korvel::tui {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Runs the scheduler over a script of requests on an injected clock and
// records when frames would be emitted (each instant the deadline is checked).
struct SchedulerSim {
  FrameScheduler s;
  Instant t0{};
  std::vector<nanoseconds> frames;

  void request_at(nanoseconds at) { s.request(t0 + at); }
  void advance_to(nanoseconds at) {
    // Wake at the deadline, as the loop's wait does, until `at`.
    while (s.deadline() && *s.deadline() <= t0 + at) {
      const Instant d = *s.deadline();
      ASSERT_TRUE(s.take_due(d));
      frames.push_back(d - t0);
    }
  }
};

TEST(FrameScheduler, FirstRequestIsDrawnAtOnce) {
  SchedulerSim sim;
  sim.request_at(milliseconds(100));
  sim.advance_to(milliseconds(100));
  EXPECT_EQ(sim.frames, (std::vector<nanoseconds>{milliseconds(100)}));
}

TEST(FrameScheduler, BurstRightAfterAFrameWaitsForTheGapAndDrawsOnce) {
  SchedulerSim sim;
  sim.request_at(nanoseconds(0));
  sim.advance_to(nanoseconds(0));
  sim.request_at(milliseconds(1));
  sim.request_at(milliseconds(2));
  sim.advance_to(milliseconds(50));
  EXPECT_EQ(sim.frames, (std::vector<nanoseconds>{nanoseconds(0), kMinFrameGap}));
}

TEST(FrameScheduler, LateRequestIsNotDelayedAndNoRequestNoFrame) {
  SchedulerSim sim;
  sim.request_at(nanoseconds(0));
  sim.advance_to(nanoseconds(0));
  sim.advance_to(milliseconds(1000));
  EXPECT_EQ(sim.frames.size(), 1u);
  sim.request_at(milliseconds(1000));
  sim.advance_to(milliseconds(1000));
  EXPECT_EQ(sim.frames.back(), milliseconds(1000));
}

TEST(FrameScheduler, DeadlineIsNeverMovedEarlierThanItsRequestButEarlierWins) {
  FrameScheduler s;
  const Instant t0{};
  s.request(t0 + milliseconds(30));
  s.request(t0 + milliseconds(20));
  EXPECT_EQ(s.deadline(), t0 + milliseconds(20));
  EXPECT_FALSE(s.take_due(t0 + milliseconds(19)));
  EXPECT_TRUE(s.take_due(t0 + milliseconds(21)));
  EXPECT_FALSE(s.deadline().has_value());
  // The gap is measured from the emission, not from the deadline.
  s.request(t0 + milliseconds(21));
  EXPECT_EQ(s.deadline(), t0 + milliseconds(21) + kMinFrameGap);
}

TEST(FrameRequestQueue, RequestsCarryTheClockAndWakeTheLoop) {
  Instant now{};
  int wakes = 0;
  auto q = std::make_shared<FrameRequestQueue>([&] { return now; }, [&] { ++wakes; });
  FrameRequester a(q);
  FrameRequester b = a;
  now += milliseconds(5);
  a.schedule_frame();
  now += milliseconds(5);
  b.schedule_frame();
  EXPECT_EQ(q->take(),
            (std::vector<Instant>{Instant{} + milliseconds(5), Instant{} + milliseconds(10)}));
  EXPECT_EQ(wakes, 2);
  q->close();
  a.schedule_frame();
  EXPECT_TRUE(q->take().empty());
  FrameRequester none;
  none.schedule_frame();  // a default handle is a no-op
}

// The loop's wake handle ends with the loop, right after it closes its
// queues, while background tasks may still post: once close() returns, no
// thread may be inside the wake-up, nor enter it. The wake-up here lingers
// once the close has begun, so that a close that does not wait for it
// returns while it runs.
TEST(LoopQueues, CloseReturnsOnlyOnceNoWakeUpIsUnderWay) {
  using Wake = std::function<void()>;
  struct Case {
    const char* what;
    std::function<void(Wake, std::function<void()>&, std::function<void()>&)> make;
  };
  const Case cases[] = {
      {"app events",
       [](Wake wake, std::function<void()>& post, std::function<void()>& close) {
         auto q = std::make_shared<AppEventQueue>(std::move(wake));
         post = [q] { q->post(ev::Refresh{}); };
         close = [q] { q->close(); };
       }},
      {"frame requests",
       [](Wake wake, std::function<void()>& post, std::function<void()>& close) {
         auto q = std::make_shared<FrameRequestQueue>([] { return Instant{}; }, std::move(wake));
         post = [q] { q->push(); };
         close = [q] { q->close(); };
       }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> in_wake{false}, closing{false};
    std::atomic<int> wakes_after_close{0};
    std::atomic<bool> closed{false};
    std::function<void()> post, close;
    c.make(
        [&] {
          if (closed) ++wakes_after_close;
          in_wake = true;
          while (!closing) std::this_thread::yield();
          std::this_thread::sleep_for(milliseconds(50));
          in_wake = false;
        },
        post, close);
    std::thread poster(post);
    while (!in_wake) std::this_thread::yield();
    closing = true;
    close();
    closed = true;
    EXPECT_FALSE(in_wake) << c.what << ": close() returned while the wake-up ran";
    poster.join();
    post();
    EXPECT_EQ(wakes_after_close, 0) << c.what;
  }
}

}  // namespace
}  // namespace korvel::tui
