#include "daemon/background_tasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/access_token.h"
#include "cloud/session_test_support.h"
#include "util/async/clock.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;

// The wall clock of token expiry, moved with the runtime's manual clock.
class FollowingWall final : public util::Clock {
 public:
  FollowingWall(const async::ManualClock& steady)
      : steady_(steady), start_(steady.now()), wall_start_(util::system_clock().now()) {}
  util::Timestamp now() const override { return wall_start_ + (steady_.now() - start_); }

 private:
  const async::ManualClock& steady_;
  async::TimePoint start_;
  util::Timestamp wall_start_;
};

class ScheduledRefreshTest : public cloud::session_test::TransportTest {};

// Ten minutes of the schedule against the fake cloud, a second at a time.
// Each step waits until the schedule is asleep again with no refresh in
// flight, so the clock never runs past an HTTP exchange, nor past a refresh
// that is due but has not started yet (on a loaded machine the schedule's
// wake-up can trail the step, and every second it trails delays each later
// refresh).
TEST_F(ScheduledRefreshTest, RefreshesOncePerWindowAndNeverAFreshToken) {
  struct Case {
    std::chrono::seconds token_ttl;
    // How far the cloud's clock is behind the local one.
    std::chrono::hours cloud_behind;
    std::size_t at_least;
    std::size_t at_most;
  };
  const Case cases[] = {
      // A token shorter than the 300 s window is refreshed at half its life:
      // about once a minute, never in a loop.
      {120s, 0h, 8, 10},
      // A fresh hour-long token is not refreshed in its first ten minutes.
      {3600s, 0h, 0, 0},
      // With the local clock two hours ahead every token looks expired on
      // arrival by it; its life is the cloud's, so it is not refreshed either.
      {3600s, 2h, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.token_ttl.count() << "s tokens, cloud "
                                      << c.cloud_behind.count() << "h behind");
    cloud_->stop();
    cloud::session_test::FakeCloudOptions options;
    options.poll_hold = 100ms;
    options.threads = 16;
    options.access_token_ttl = c.token_ttl;
    cloud_ = std::make_unique<cloud::session_test::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
    cloud_->set_clock_offset(-c.cloud_behind);
    creds_ = cloud_->add_runner();

    async::ManualClock steady;
    async::ScopedClock use(steady);
    FollowingWall wall(steady);
    auto t = transport();
    t->wall = &wall;
    async::Notify stop;
    auto task = rt_.spawn(scheduled_refresh(t, stop));
    // The session's first token comes after the schedule has started.
    ASSERT_TRUE(steady.wait_for_sleepers(1));
    ASSERT_TRUE(run(cloud::bearer_token(t)));
    const std::size_t before = cloud_->runner(creds_.runner_id)->refreshes;

    auto no_refresh_in_flight = [&] {
      auto g = t->state.try_lock();
      return g && !(*g)->refresh_in_flight;
    };
    // The schedule's only sleep is its wait for the next refresh: a sleeper
    // seen between two looks that find no refresh in flight is that wait (a
    // refresh that began in between would show in the second look).
    auto settled = [&] {
      for (int i = 0; i < 20000; ++i) {
        if (no_refresh_in_flight() && steady.sleeper_count() >= 1 && no_refresh_in_flight()) {
          return true;
        }
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    for (int second = 0; second < 600; ++second) {
      steady.advance(1s);
      cloud_->advance_clock(1s);
      ASSERT_TRUE(settled());
    }
    const std::size_t refreshes = cloud_->runner(creds_.runner_id)->refreshes - before;
    EXPECT_GE(refreshes, c.at_least);
    EXPECT_LE(refreshes, c.at_most);
    stop.notify_waiters();
    run(task.join());
  }
}

}  // namespace
}  // namespace korvel::daemon
