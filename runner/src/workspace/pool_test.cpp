#include "workspace/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "workspace/layout.h"
#include "workspace/pool_test_support.h"

namespace korvel::workspace {
namespace {
namespace pool_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::q;
using test::read_text;
using test::write_file;

// A lease request running in its own task, as a run task would send it.
struct Pending {
  async::OneshotReceiver<LeaseResult> result;
  async::Receiver<std::uint32_t> positions;
  async::TaskHandle<void> task;
};

async::awaitable<void> lease_into(WorktreePool pool, LeaseRequest req,
                                  async::OneshotSender<LeaseResult> out) {
  LeaseResult r = co_await pool.lease(std::move(req));
  out.send(std::move(r));
}

class PoolTest : public test::PoolFixture {
 protected:
  Pending lease_later(const WorktreePool& pool, util::Uuid holder,
                      std::optional<std::string> branch = std::nullopt) {
    auto [pos_tx, pos_rx] = async::unbounded_channel<std::uint32_t>();
    auto [out_tx, out_rx] = async::oneshot<LeaseResult>();
    LeaseRequest req;
    req.holder_id = holder;
    req.branch = std::move(branch);
    req.positions = pos_tx;
    Pending p{std::move(out_rx), std::move(pos_rx), {}};
    p.task = rt_.spawn(lease_into(pool, std::move(req), std::move(out_tx)));
    return p;
  }
  std::optional<std::uint32_t> next_position(Pending& p) { return run(p.positions.recv()); }
  bool no_new_position(Pending& p) {
    return p.positions.try_recv().status == async::RecvStatus::empty;
  }
  LeaseResult result_of(Pending& p) {
    auto r = run(p.result.recv());
    if (!r) return LeaseResult(PoolError::owner_gone());
    return std::move(*r);
  }
  // A branch on origin, made from a scratch clone.
  void push_branch(const std::string& branch) {
    auto scratch = tmp_.path() / ("push-" + branch);
    git_ok(tmp_.path(), {"clone", "-q", origin().string(), scratch.string()});
    git_ok(scratch, {"checkout", "-q", "-b", branch});
    ASSERT_TRUE(
        korvel::testing::commit_files(scratch, {{branch + ".txt", branch + "\n"}}, branch).ok());
    git_ok(scratch, {"push", "-q", "origin", branch});
  }
};

TEST_F(PoolTest, SizeTwoMakesTwoDesksThenQueuesAndHandsOverAReturnedDesk) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  workdir_.setup_command = "echo ran >> setup.log";
  auto pool = start();
  auto a = util::Uuid::new_v4(), b = util::Uuid::new_v4(), c = util::Uuid::new_v4();
  WorktreeLease la = lease_now(pool, a);
  WorktreeLease lb = lease_now(pool, b);
  EXPECT_EQ(la.path(), pool_dir() / "wt-1");
  EXPECT_EQ(lb.path(), pool_dir() / "wt-2");
  EXPECT_EQ(read_text(la.path() / "setup.log"), "ran\n");
  EXPECT_EQ(read_text(lb.path() / "setup.log"), "ran\n");
  EXPECT_TRUE(fs::exists(lock_file_path(pool_dir(), 1)));

  Pending pc = lease_later(pool, c);
  EXPECT_EQ(next_position(pc), 1u);
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.busy, 2u);
  EXPECT_EQ(s.live, 2u);
  EXPECT_EQ(s.holders, (std::vector<util::Uuid>{a, b}));
  EXPECT_EQ(s.queue, (std::vector<util::Uuid>{c}));
  EXPECT_EQ(pool.current_snapshot(), s);

  la.clear_salvage();
  la.release();
  LeaseResult rc = result_of(pc);
  ASSERT_TRUE(rc.ok()) << rc.error().text();
  EXPECT_EQ(rc.lease().desk_id(), 1u);
  EXPECT_FALSE(fs::exists(pool_dir() / "wt-3"));
  s = settle(pool);
  EXPECT_EQ(s.holders, (std::vector<util::Uuid>{c, b}));
  EXPECT_TRUE(s.queue.empty());
  EXPECT_EQ(s.live, 2u);
}

TEST_F(PoolTest, CancelFailsTheWaiterAndRenumbersTheOthers) {
  workdir_.pool_size = 1;
  auto pool = start();
  WorktreeLease held = lease_now(pool, util::Uuid::new_v4());
  auto a = util::Uuid::new_v4(), b = util::Uuid::new_v4(), c = util::Uuid::new_v4();
  Pending pa = lease_later(pool, a);
  EXPECT_EQ(next_position(pa), 1u);
  Pending pb = lease_later(pool, b);
  EXPECT_EQ(next_position(pb), 2u);
  Pending pc = lease_later(pool, c);
  EXPECT_EQ(next_position(pc), 3u);
  EXPECT_EQ(settle(pool).queue, (std::vector<util::Uuid>{a, b, c}));

  pool.cancel(a);
  LeaseResult ra = result_of(pa);
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.error().text(), "lease request was cancelled before a worktree was granted");
  EXPECT_EQ(next_position(pb), 1u);
  EXPECT_EQ(next_position(pc), 2u);
  EXPECT_EQ(settle(pool).queue, (std::vector<util::Uuid>{b, c}));

  pool.cancel(util::Uuid::new_v4());  // not queued: nothing happens
  EXPECT_EQ(settle(pool).queue, (std::vector<util::Uuid>{b, c}));
  EXPECT_TRUE(no_new_position(pb));
}

TEST_F(PoolTest, BranchHeldByAnotherDeskKeepsItsPlaceWhileOthersAreServed) {
  push_branch("feature");
  auto pool = start();
  WorktreeLease on_feature = lease_now(pool, util::Uuid::new_v4(), "feature");
  ASSERT_TRUE(on_feature.holds_desk());
  EXPECT_EQ(git(on_feature.path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  WorktreeLease plain = lease_now(pool, util::Uuid::new_v4());

  auto want_feature = util::Uuid::new_v4(), want_any = util::Uuid::new_v4();
  Pending pf = lease_later(pool, want_feature, "feature");
  EXPECT_EQ(next_position(pf), 1u);
  Pending pn = lease_later(pool, want_any);
  EXPECT_EQ(next_position(pn), 2u);

  plain.clear_salvage();
  plain.release();
  LeaseResult rn = result_of(pn);
  ASSERT_TRUE(rn.ok()) << rn.error().text();
  EXPECT_EQ(rn.lease().desk_id(), 2u);
  EXPECT_EQ(settle(pool).queue, (std::vector<util::Uuid>{want_feature}));
  EXPECT_TRUE(no_new_position(pf));  // still first: not told again

  on_feature.clear_salvage();
  on_feature.release();
  LeaseResult rf = result_of(pf);
  ASSERT_TRUE(rf.ok()) << rf.error().text();
  EXPECT_EQ(rf.lease().desk_id(), 1u);
  EXPECT_EQ(git(rf.lease().path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
}

TEST_F(PoolTest, BranchCheckedOutInTheCanonicalCloneIsRefusedNotQueued) {
  // The canonical clone has main checked out, so no desk may take it, and no
  // desk's return ever frees it: waiting would keep the run queued for ever.
  auto pool = start();
  Pending p = lease_later(pool, util::Uuid::new_v4(), "main");
  LeaseResult r = result_of(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PoolError::Kind::BranchRefused);
  EXPECT_NE(r.error().text().find("\"main\" is checked out at"), std::string::npos)
      << r.error().text();
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.live, 0u);
  EXPECT_TRUE(s.queue.empty());
}

TEST_F(PoolTest, SnapshotIsReadableWhileTheOwnerRunsALongSetupCommand) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  auto go = tmp_.path() / "go";
  auto started = tmp_.path() / "started";
  workdir_.setup_command =
      "touch " + q(started) + "; while [ ! -e " + q(go) + " ]; do sleep 0.02; done";
  auto pool = start();
  Pending p = lease_later(pool, util::Uuid::new_v4());
  auto is_started = [started] { return fs::exists(started); };
  ASSERT_TRUE(run(async::test::eventually(is_started)));
  // The owner is inside the setup command; the published snapshot still answers.
  auto s = run(pool.query_pool_snapshot());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->healthy);
  EXPECT_EQ(s->busy, 0u);
  write_file(go, "");
  LeaseResult r = result_of(p);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(settle(pool).busy, 1u);
  auto after = pool.current_snapshot();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->busy, 1u);
}

TEST_F(PoolTest, SetupFailingTwiceMarksThePoolUnhealthyAndFailsTheQueue) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  push_branch("feature");
  auto fail = tmp_.path() / "fail";
  workdir_.setup_command = "if [ -e " + q(fail) + " ]; then echo broken >&2; exit 1; fi";
  auto pool = start();
  util::log::CaptureSink logs;
  WorktreeLease first = lease_now(pool, util::Uuid::new_v4(), "feature");
  Pending waiting = lease_later(pool, util::Uuid::new_v4(), "feature");  // held by desk 1
  EXPECT_EQ(next_position(waiting), 1u);

  write_file(fail, "");
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult second = run(pool.lease(std::move(req)));
  ASSERT_FALSE(second.ok());
  const std::string reason =
      "worktree setup failed: setup_command `" + *workdir_.setup_command +
      "` exited exit code: 1: broken (a new desk is tried again 60 s after this failure)";
  EXPECT_EQ(second.error().text(), "worktree pool for repo is unhealthy: " + reason);
  LeaseResult queued = result_of(waiting);
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().text(), second.error().text());
  EXPECT_FALSE(fs::exists(pool_dir() / "wt-2"));
  EXPECT_TRUE(logs.contains("setup_command failed"));
  EXPECT_TRUE(logs.contains("work dir marked unhealthy"));

  PoolSnapshot s = settle(pool);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.unhealthy_reason, reason);
  EXPECT_EQ(s.live, 1u);
  LeaseRequest later;
  later.holder_id = util::Uuid::new_v4();
  EXPECT_FALSE(run(pool.lease(std::move(later))).ok());

  // Cleared, the pool hands out the desk number the failed attempt gave back.
  fs::remove(fail);
  pool.clear_unhealthy();
  WorktreeLease again = lease_now(pool, util::Uuid::new_v4());
  EXPECT_EQ(again.desk_id(), 2u);
  EXPECT_TRUE(settle(pool).healthy);
}

// A pool marked unhealthy because a desk could not be made tries again on
// its own: the first lease after a back-off (doubling while the failures go
// on) makes a desk, and the first success clears the mark.
TEST_F(PoolTest, AnUnhealthyMarkFromAFailedDeskIsRetriedAfterABackOff) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  const fs::path fail = tmp_.path() / "fail";
  const fs::path runs = tmp_.path() / "runs";
  workdir_.setup_command =
      "echo x >> " + q(runs) + "; if [ -e " + q(fail) + " ]; then echo broken >&2; exit 1; fi";
  auto setups = [&] {
    const std::string text = read_text(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  write_file(fail, "");
  WorktreePool pool = start();
  auto lease = [&] {
    LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    return run(pool.lease(std::move(req)));
  };
  LeaseResult first = lease();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text().find("broken (a new desk is tried again 60 s after this failure)"),
            std::string::npos)
      << first.error().text();
  const auto after_first = setups();
  EXPECT_EQ(after_first, 2);  // its two attempts
  // Within the back-off: refused at once, nothing run.
  clock_.advance(std::chrono::seconds(59));
  EXPECT_FALSE(lease().ok());
  EXPECT_EQ(setups(), after_first);
  // Past it: tried again; failing again doubles the back-off.
  clock_.advance(std::chrono::seconds(1));
  LeaseResult second = lease();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("tried again 120 s after"), std::string::npos)
      << second.error().text();
  EXPECT_EQ(setups(), after_first + 2);
  clock_.advance(std::chrono::seconds(60));
  EXPECT_FALSE(lease().ok());
  EXPECT_EQ(setups(), after_first + 2);
  // The cause is gone: the next try makes the desk, and the pool is healthy.
  fs::remove(fail);
  clock_.advance(std::chrono::seconds(60));
  LeaseResult third = lease();
  ASSERT_TRUE(third.ok()) << third.error().text();
  PoolSnapshot s = settle(pool);
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.unhealthy_reason, std::nullopt);
}

// A moment's full disk: the desk cannot be made, and once the space is freed
// a lease after the back-off gets a desk without a restart. Needs a small
// file system of its own (a tmpfs mounted for the test).
TEST_F(PoolTest, AFullDiskFreedAgainNeedsNoRestart) {
  const fs::path mnt = tmp_.path() / "small";
  fs::create_directories(mnt);
  const std::string mount = "mount -t tmpfs -o size=256k tmpfs " + q(mnt) + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount -l " + q(at)).c_str()); }
  } unmount{mnt};
  workdir_.worktrees_dir = mnt / "pool";
  auto pool = start();
  // Fill the file system to its last block.
  const fs::path filler = mnt / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult full = run(pool.lease(std::move(req)));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, PoolError::Kind::Unhealthy);
  EXPECT_NE(full.error().text().find("tried again 60 s after"), std::string::npos)
      << full.error().text();
  fs::remove(filler);
  clock_.advance(std::chrono::seconds(60));
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
  EXPECT_TRUE(fs::exists(lease.path() / "README"));
  EXPECT_TRUE(settle(pool).healthy);
  lease.release();
  settle(pool);
}

TEST_F(PoolTest, WorktreeAddFailingTwiceMarksThePoolUnhealthy) {
  // A clone without any commit has nothing a worktree could check out.
  workdir_.path = tmp_.path() / "empty";
  ASSERT_TRUE(korvel::testing::init_repo(workdir_.path).ok());
  auto pool = start();
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult r = run(pool.lease(std::move(req)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PoolError::Kind::Unhealthy);
  EXPECT_TRUE(r.error().detail.starts_with("worktree setup failed: git worktree add "))
      << r.error().detail;
  PoolSnapshot s = settle(pool);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.live, 0u);
}

TEST_F(PoolTest, UnwritableLockFileFailsAfterThreeAttemptsAndLeavesTheDeskFree) {
  auto pool = start();
  // A folder where the lock file should go.
  fs::create_directories(lock_file_path(pool_dir(), 1));
  util::log::CaptureSink logs;
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult r = run(pool.lease(std::move(req)));
  // The first refusal queues the request; its retries run on the test clock.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PoolError::Kind::CheckoutFailed);
  EXPECT_TRUE(
      r.error().text().starts_with("worktree checkout failed after 3 attempts: writing lock file"))
      << r.error().text();
  int queued_events = 0;
  for (const auto& rec : logs.records())
    queued_events += rec.message == "checkout failed; queueing";
  EXPECT_EQ(queued_events, 3);
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.live, 1u);
  EXPECT_EQ(s.busy, 0u);
  EXPECT_TRUE(s.queue.empty());
}

TEST_F(PoolTest, BranchNoWaitCanFreeFailsAtOnceNamingTheBranch) {
  // The clone's own checkout and a worktree of the user's never give their
  // branch back, and a name git refuses stays refused: neither is queued or
  // retried.
  push_branch("feature");
  git_ok(canonical(), {"fetch", "-q", "origin"});
  git_ok(canonical(), {"branch", "-q", "users-own", "origin/feature"});
  git_ok(canonical(), {"worktree", "add", "-q", (tmp_.path() / "mine").string(), "users-own"});
  git_ok(canonical(), {"checkout", "-q", "-b", "in-clone"});
  struct Case {
    const char* branch;
    const char* names;
  };
  const Case cases[] = {
      {"in-clone", "\"in-clone\" is checked out at"},
      {"users-own", "\"users-own\" is checked out at"},
      {"bad..name", "bad..name"},
  };
  auto pool = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    util::log::CaptureSink logs;
    LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    req.branch = c.branch;
    LeaseResult r = run(pool.lease(std::move(req)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PoolError::Kind::BranchRefused);
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << r.error().text();
    for (const auto& rec : logs.records()) EXPECT_NE(rec.message, "checkout failed; queueing");
    PoolSnapshot s = settle(pool);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.busy, 0u);
  }
  // A branch a desk holds still waits for that desk.
  WorktreeLease held = lease_now(pool, util::Uuid::new_v4(), std::string("feature"));
  Pending next = lease_later(pool, util::Uuid::new_v4(), std::string("feature"));
  EXPECT_EQ(next_position(next), 1u);
  held.release();
  EXPECT_TRUE(result_of(next).ok());
}

TEST_F(PoolTest, RequesterThatStoppedWaitingIsDroppedAtTheNextServing) {
  workdir_.pool_size = 1;
  auto pool = start();
  WorktreeLease held = lease_now(pool, util::Uuid::new_v4());
  auto gone = util::Uuid::new_v4(), stays = util::Uuid::new_v4();
  Pending pg = lease_later(pool, gone);
  EXPECT_EQ(next_position(pg), 1u);
  Pending ps = lease_later(pool, stays);
  EXPECT_EQ(next_position(ps), 2u);
  pg.task.cancel();
  ASSERT_TRUE(run(pg.task.join()) == false);
  EXPECT_EQ(settle(pool).queue, (std::vector<util::Uuid>{gone, stays}));

  held.clear_salvage();
  held.release();
  LeaseResult r = result_of(ps);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.lease().desk_id(), 1u);
  EXPECT_TRUE(settle(pool).queue.empty());
}

TEST_F(PoolTest, LeaseFromAPoolWhoseOwnerIsGoneFails) {
  std::optional<WorktreePool> pool = start();
  rt_.shutdown();
  async::Runtime other(1);
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult r = async::test::run(other, pool->lease(std::move(req)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pool owner task is gone");
  EXPECT_FALSE(pool->current_snapshot().has_value());
}

}  // namespace pool_t
}  // namespace
}  // namespace korvel::workspace
