/*
 * Tests the version comparison on its own, then the start conditions and the swap task together
 * against a fake self-update. The fixture builds handles with two runner states, `offer` plays an
 * announcement to one of them, and the fake holds its call until the test sets `release`. Since
 * the swap runs on another executor, tests wait for the latch to clear before they read what it
 * left behind.
 */
#include "daemon/auto_update.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/async/test_helpers.h"

namespace korvel::daemon {
namespace {

using async::test::eventually;
using async::test::run;

// Each row gives a running version, an announced one and the expected answer; "0.2" is refused
// because it lacks a third number.
TEST(AutoUpdateVersions, OnlyAStrictlyNewerAnnouncementCounts) {
  struct Case {
    const char* running;
    const char* announced;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.23-rc.7", "0.1.23", true},        // a release is newer than its pre-release
      {"0.1.23-rc.7", "0.1.23-rc.9", false},  // suffixes are never compared
      {"0.1.23", "0.1.23-rc.9", false},
      {"0.1.23", "0.1.23", false},
      {"0.9.0", "0.10.0", true},  // numbers, not text
      {"0.10.0", "0.9.0", false},
      {"1.0.0", "0.99.99", false},
      {"0.1.23", "0.1.24", true},
      {"0.1.23", "latest", false},
      {"0.1.23", "0.2", false},
      {"garbage", "9.9.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announced_version_is_newer(c.running, c.announced), c.newer)
        << c.running << " vs " << c.announced;
  }
}

// A self-update that waits for the test and then yields what it is told.
struct FakeSelfUpdate {
  std::atomic<int> calls{0};
  async::Event release;
  Result<state::SelfUpdateOutcome> outcome =
      state::SelfUpdateOutcome{state::SelfUpdateOutcome::Kind::Swapped, "0.2.0"};

  // The coroutine reaches `this` through the lambda object, so the std::function holding it must
  // stay alive while a call is in flight.
  std::function<boost::asio::awaitable<Result<state::SelfUpdateOutcome>>(config::Paths)> service() {
    return [this](config::Paths) -> boost::asio::awaitable<Result<state::SelfUpdateOutcome>> {
      ++calls;
      co_await release.wait();
      // Read after the wait, so `outcome` must not be changed while a call is pending.
      co_return outcome;
    };
  }
};

class AutoUpdateTest : public ::testing::Test {
 protected:
  // Also called by hand to start afresh between cases. It replaces the handles, services and
  // states but leaves `updater_` alone, so the call count carries on.
  void SetUp() override {
    handles_ = state::DaemonHandles{};
    services_ = std::make_shared<state::DaemonServices>();
    services_->self_update = updater_.service();
    handles_.services = services_;
    handles_.daemon_state = state::new_shared_state(config::new_config("https://cloud.example"));
    a_ = state::new_shared_state(config::new_config("https://cloud.example"));
    b_ = state::new_shared_state(config::new_config("https://cloud.example"));
  }
  bool offer(const state::DaemonSharedState& state, const std::string& version) {
    return maybe_start_auto_update(rt_.get_executor(), version, "0.1.23-rc.7", state, handles_);
  }
  bool latch_clear() {
    // The latch is released after the records are written, so once this yields true the results of
    // the swap can be checked.
    return run(rt_, eventually([&] { return !handles_.update_latch->running.load(); }));
  }

  async::Runtime rt_{2};
  FakeSelfUpdate updater_;
  std::shared_ptr<state::DaemonServices> services_;
  state::DaemonHandles handles_;
  state::DaemonSharedState a_;
  state::DaemonSharedState b_;
};

TEST_F(AutoUpdateTest, OneSwapAcrossRunnersAndNoneAfterItSucceeded) {
  // The latch is taken inside the call itself, so the refusals below don't depend on whether the
  // spawned task has begun.
  EXPECT_TRUE(offer(a_, "0.2.0"));
  // While the first swap runs, neither runner starts another.
  EXPECT_FALSE(offer(a_, "0.2.0"));
  EXPECT_FALSE(offer(b_, "0.2.0"));
  updater_.release.set();
  ASSERT_TRUE(latch_clear());
  EXPECT_EQ(updater_.calls.load(), 1);
  // The version on disk shows in the record of the runner that swapped and in
  // the daemon's own.
  EXPECT_EQ(a_.record->on_disk_version.get(), std::optional<std::string>("0.2.0"));
  EXPECT_EQ(handles_.daemon_state.record->on_disk_version.get(),
            std::optional<std::string>("0.2.0"));
  // Once swapped, nothing more swaps in this process, however new.
  EXPECT_FALSE(offer(b_, "0.2.0"));
  // `b_` was never added to the handles' runners, so its record holds no version on disk; it is
  // the `swapped` flag that refuses both offers.
  EXPECT_FALSE(offer(b_, "0.3.0"));
  EXPECT_EQ(updater_.calls.load(), 1);
}

TEST_F(AutoUpdateTest, AFailedOrEmptySwapLeavesTheNextAnnouncementFree) {
  // Set once for both rounds, so neither call to the fake is held up.
  updater_.release.set();
  const Result<state::SelfUpdateOutcome> outcomes[] = {
      Err(Error("no install receipt")),
      state::SelfUpdateOutcome{state::SelfUpdateOutcome::Kind::AlreadyLatest, ""},
  };
  for (const auto& outcome : outcomes) {
    updater_.outcome = outcome;
    const int before = updater_.calls.load();
    EXPECT_TRUE(offer(a_, "0.2.0"));
    ASSERT_TRUE(run(rt_, eventually([&] { return updater_.calls.load() == before + 1; })));
    ASSERT_TRUE(latch_clear());
    // Neither an error nor AlreadyLatest may leave a version in the record, or the same
    // announcement would be refused next time.
    EXPECT_FALSE(a_.record->on_disk_version.get());
  }
  EXPECT_FALSE(handles_.update_latch->swapped.load());
}

// Each case spoils one condition of an otherwise acceptable offer, so a refusal points to that
// condition.
TEST_F(AutoUpdateTest, NothingStartsWhenAConditionFails) {
  struct Case {
    const char* what;
    std::string announced;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"not newer", "0.1.22", [] {}},
      {"not a version", "next", [] {}},
      {"already on disk", "0.2.0", [&] { a_.record->on_disk_version.set(std::string("0.2.0")); }},
      // Switched off in the daemon's configuration cell (as config_update does),
      // whatever the start-up copy says.
      {"auto_update off", "0.2.0",
       [&] {
         handles_.daemon_config.auto_update = true;
         handles_.daemon_state.record->config.with(
             [](config::Config& c) { c.daemon.auto_update = false; });
       }},
      {"no verified self-update", "0.2.0", [&] { services_->self_update = nullptr; }},
  };
  for (const Case& c : cases) {
    SetUp();
    // Must follow SetUp, which would overwrite the arrangement. The lambdas refer to the fixture's
    // members and so change the freshly made objects.
    c.arrange();
    EXPECT_FALSE(offer(a_, c.announced)) << c.what;
    // A refused offer must leave the latch free, or later announcements would be blocked with no
    // swap running.
    EXPECT_FALSE(handles_.update_latch->running.load()) << c.what;
  }
  // Checked once at the end, as the count runs across all the cases.
  EXPECT_EQ(updater_.calls.load(), 0);
}

}  // namespace
}  // namespace korvel::daemon
