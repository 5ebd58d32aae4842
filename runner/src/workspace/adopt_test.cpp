/*
 * Checks start-up recovery against real git repositories. The fixture's cases first prepare the
 * clone, the desk folders or the lock files and only then start the pool, because adoption happens
 * once, at start-up. They then compare the pool's snapshot, the disk, git refs and captured log
 * records with what recovery should leave. The desk numbers handed out by later leases show which
 * desks were adopted and where new numbering begins. The listing of desk folders is also tested
 * alone, on a temporary folder without a pool.
 */
#include "workspace/adopt.h"

#include <gtest/gtest.h>

#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/layout.h"
#include "workspace/pool_test_support.h"

namespace korvel::workspace {
namespace {
namespace adopt_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::q;
using test::read_text;
using test::write_file;

// Builds the remains of a dead daemon with the same path and lock-file helpers that adoption uses,
// so the names match what it looks for. Desks and locks must be in place before start(), and so
// must a log sink that is to see the adoption's records.
class AdoptTest : public test::PoolFixture {
 protected:
  // A desk as a crashed daemon leaves it: a detached worktree of the clone.
  fs::path make_desk(std::uint64_t n) {
    fs::path desk = desk_path(pool_dir(), n);
    auto added = run(git_worktree_add(canonical(), desk));
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().full());
    return desk;
  }
  void write_lock(std::uint64_t n, const util::Uuid& holder, LockKind kind = LockKind::Run) {
    fs::create_directories(pool_dir() / "locks");
    LockFile lock{kind, holder, std::string("feature"), std::nullopt};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_lock_file(lock_file_path(pool_dir(), n), lock).ok());
  }
  std::vector<std::string> salvage_branches() {
    std::string out =
        git(canonical(), {"branch", "--list", "--format=%(refname:short)", "korvel/salvage/*"});
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      // A last line without a newline still counts: for "a\nb" the second round ends at the text's
      // size, and start then lies past it, which ends the loop. Empty output gives an empty list.
      if (end == std::string::npos) end = out.size();
      names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
};

// Desks 1 and 3 hold untracked files and must each yield a salvage branch; desk 4 is unchanged and
// must yield none. All three end up as free desks, whether or not a lock file named a holder.
TEST_F(AdoptTest, CrashLeftoversWithAndWithoutLockFiles) {
  auto run_id = util::Uuid::new_v4();
  auto session_id = util::Uuid::new_v4();
  fs::path d1 = make_desk(1);  // no lock file
  fs::path d3 = make_desk(3);  // a run's lease
  fs::path d4 = make_desk(4);  // a chat session's lease, nothing to keep
  write_file(d1 / "one.txt", "left behind\n");
  write_file(d3 / "three.txt", "run work\n");
  write_lock(3, run_id);
  write_lock(4, session_id, LockKind::Session);
  // A lease without a folder is reaped but makes no desk, and its number does not raise the next
  // one, since numbering follows the folders found.
  write_lock(7, util::Uuid::new_v4());  // no desk folder
  // The name alone decides whether a lock file is deleted, whatever its content. "notes.txt" and
  // "wt-x.lock.json" give no desk number, so they must survive.
  write_file(pool_dir() / "locks" / "wt-9.lock.json", "{}");
  write_file(pool_dir() / "locks" / "notes.txt", "mine");
  write_file(pool_dir() / "locks" / "wt-x.lock.json", "mine");
  write_file(pool_dir() / "wt-2", "a plain file");
  fs::create_directories(pool_dir() / "wt-two");

  util::log::CaptureSink logs;
  // As large as the number of desks adopted, so the lease returned further down does not make the
  // pool trim one.
  workdir_.pool_size = 3;
  auto pool = start();
  PoolSnapshot s = settle(pool);
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.live, 3u);
  EXPECT_EQ(s.busy, 0u);

  const std::string run_branch = "korvel/salvage/" + run_id.to_string();
  EXPECT_EQ(git(canonical(), {"log", "-1", "--format=%s", run_branch}),
            "wip(korvel): salvaged working state from crash-reaped run " + run_id.to_string());
  // The same commit in both repositories shows that the run's salvage was pushed, not just
  // committed in the clone.
  EXPECT_EQ(git(origin(), {"rev-parse", run_branch}), git(canonical(), {"rev-parse", run_branch}));
  // The desk without a lock file has a salvage branch of its own, not the nil holder's.
  auto branches = salvage_branches();
  ASSERT_EQ(branches.size(), 2u);
  // The holder id made for desk 1 is random, so either branch may be listed first.
  std::string own = branches[0] == run_branch ? branches[1] : branches[0];
  EXPECT_NE(own, "korvel/salvage/" + util::Uuid().to_string());
  EXPECT_EQ(git(canonical(), {"log", "-1", "--format=%s", own}),
            "wip(korvel): salvaged working state from desk adopted at startup");
  EXPECT_EQ(git(canonical(), {"show", own + ":one.txt"}), "left behind");

  for (auto n : {3, 4, 7, 9}) EXPECT_FALSE(fs::exists(lock_file_path(pool_dir(), n))) << n;
  EXPECT_TRUE(fs::exists(pool_dir() / "locks" / "notes.txt"));
  EXPECT_TRUE(fs::exists(pool_dir() / "locks" / "wt-x.lock.json"));
  EXPECT_TRUE(fs::is_regular_file(pool_dir() / "wt-2"));
  EXPECT_TRUE(fs::is_directory(pool_dir() / "wt-two"));
  // Git prints "HEAD" for the abbreviated name only when no branch is checked out, so this shows
  // each desk clean and parked.
  for (const auto& d : {d1, d3, d4}) {
    EXPECT_EQ(git(d, {"status", "--porcelain"}), "") << d;
    EXPECT_EQ(git(d, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD") << d;
  }
  EXPECT_TRUE(logs.contains("canonical clone has this branch checked out"));

  // Adopted in ascending order; the next new desk is numbered past the highest.
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 1u);
  // The lease above was a temporary that ended with its statement, so desk 1 is free again.
  // Holding three at once then shows the whole order: 1, 3, 4.
  WorktreeLease a = lease_now(pool, util::Uuid::new_v4());
  WorktreeLease b = lease_now(pool, util::Uuid::new_v4());
  WorktreeLease c = lease_now(pool, util::Uuid::new_v4());
  EXPECT_EQ(a.desk_id(), 1u);
  EXPECT_EQ(b.desk_id(), 3u);
  EXPECT_EQ(c.desk_id(), 4u);
  EXPECT_EQ(settle(pool).live, 3u);
}

// The folder has no ".git", so git run inside it would act on an enclosing repository; it must be
// moved away with its content and not cleaned.
TEST_F(AdoptTest, FolderThatIsNoWorktreeGoesToQuarantine) {
  write_file(pool_dir() / "wt-5" / "junk", "x");
  util::log::CaptureSink logs;
  auto pool = start();
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.live, 0u);
  EXPECT_FALSE(fs::exists(pool_dir() / "wt-5"));
  std::optional<std::string> moved_to;
  for (const auto& r : logs.records()) {
    if (r.message == "desk is not a git worktree; moved to quarantine" &&
        r.field("desk_id") == "5") {
      moved_to = r.field("quarantine");
    }
  }
  ASSERT_TRUE(moved_to.has_value());
  // Quarantine lies beside the pool folder, not in it, so a later listing of desks does not find
  // the moved folder.
  EXPECT_EQ(fs::path(*moved_to).parent_path(), pool_dir().string() + ".quarantine");
  EXPECT_EQ(read_text(fs::path(*moved_to) / "junk"), "x");
  // The number is counted before the folder is judged, so 5 stays used up and the next desk is 6.
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 6u);
}

TEST_F(AdoptTest, OnlyTheCanonicalClonesOwnWorktreesAreAdopted) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSymlinks);
  // wt-1: a link to another clone; wt-2: that clone's own worktree; wt-3: a
  // clone of origin in its own right. Each holds a user's edit on main.
  fs::path other = tmp_.path() / "other";
  git_ok(tmp_.path(), {"clone", "-q", origin().string(), other.string()});
  fs::create_directories(pool_dir());
  fs::create_symlink(other, pool_dir() / "wt-1");
  git_ok(other, {"worktree", "add", "-q", "--detach", (pool_dir() / "wt-2").string()});
  git_ok(tmp_.path(), {"clone", "-q", origin().string(), (pool_dir() / "wt-3").string()});
  for (const fs::path& dir : {other, pool_dir() / "wt-2", pool_dir() / "wt-3"}) {
    write_file(dir / "README", "user's edit\n");
  }
  std::string origin_main = git_ok(origin(), {"rev-parse", "main"});
  util::log::CaptureSink logs;
  auto pool = start();
  EXPECT_EQ(settle(pool).live, 0u);
  for (const fs::path& dir : {other, pool_dir() / "wt-2", pool_dir() / "wt-3"}) {
    EXPECT_EQ(read_text(dir / "README"), "user's edit\n") << dir;
    // The blank first column means nothing was staged, so the index was left alone as well as the
    // file.
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain"}), " M README") << dir;
  }
  EXPECT_TRUE(fs::is_symlink(pool_dir() / "wt-1"));
  // An unchanged main and no korvel branch show that nothing of the user's edits was pushed.
  EXPECT_EQ(git_ok(origin(), {"rev-parse", "main"}), origin_main);
  EXPECT_EQ(git_ok(origin(), {"for-each-ref", "refs/heads/korvel"}), "");
  EXPECT_TRUE(logs.contains("desk folder is not a worktree of the canonical clone; left alone"));
  // New desks take numbers of their own.
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 4u);
}

TEST_F(AdoptTest, DeskWhoseSalvageFailsIsSetAsideAndKeepsItsLease) {
  auto run_id = util::Uuid::new_v4();
  fs::path d1 = make_desk(1);
  write_file(d1 / "work.txt", "precious\n");
  write_lock(1, run_id);
  // In a linked worktree ".git" is a file; the index and its lock live in the folder that git
  // names here.
  fs::path git_dir(git(d1, {"rev-parse", "--absolute-git-dir"}));
  // Not older than the start-up: a git command of someone else's holds it.
  write_file(git_dir / "index.lock", "");
  // An hour ahead stays later than the moment adoption takes as its cut-off, so the removal of
  // stale locks spares this file and the salvage cannot write the index.
  fs::last_write_time(git_dir / "index.lock",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  util::log::CaptureSink logs;
  auto pool = start();
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.live, 0u);
  EXPECT_TRUE(logs.contains("adopted desk salvage failed; desk set aside with its work"));
  EXPECT_EQ(read_text(d1 / "work.txt"), "precious\n");
  // Adoption deleted this file while reading the leases. Finding the holder in it again shows the
  // lease was stored back for the next start.
  auto lock_text = read_text(lock_file_path(pool_dir(), 1));
  auto lock = read_lock_file(lock_text);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->holder_id, run_id);
  // Desk 1 is set aside, not free, so a new desk is made under number 2.
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 2u);
}

// Start-up adopts every usable desk even beyond pool_size; the surplus goes when a desk comes
// back.
TEST_F(AdoptTest, SurplusAdoptedDesksAreTrimmedAfterReturns) {
  for (std::uint64_t n = 1; n <= 3; ++n) make_desk(n);
  workdir_.pool_size = 2;
  auto pool = start();
  EXPECT_EQ(settle(pool).live, 3u);
  WorktreeLease one = lease_now(pool, util::Uuid::new_v4());
  WorktreeLease two = lease_now(pool, util::Uuid::new_v4());
  ASSERT_EQ(one.desk_id(), 1u);
  ASSERT_EQ(two.desk_id(), 2u);
  one.clear_salvage();
  one.release();
  // Desk 2 is still leased and desk 3 already free, so the returned desk 1 is the one removed and
  // live falls from 3 to 2.
  PoolSnapshot s = settle(pool);
  EXPECT_EQ(s.live, 2u);
  EXPECT_FALSE(fs::exists(pool_dir() / "wt-1"));
  EXPECT_TRUE(fs::exists(pool_dir() / "wt-3"));
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 3u);
}

// The clone is checked before recovery touches the disk: a reaped lock file would be gone, so its
// survival shows that no adoption ran. Later leases are refused with the same reason.
TEST_F(AdoptTest, CanonicalCloneWithoutGitLeavesThePoolUnhealthy) {
  workdir_.path = tmp_.path() / "not-a-repo";
  fs::create_directories(workdir_.path);
  write_file(pool_dir() / "locks" / "wt-1.lock.json", "{}");
  fs::create_directories(pool_dir() / "wt-1");
  auto pool = start();
  const std::string reason = "pool init failed: canonical clone " +
                             util::quoted(workdir_.path.string()) +
                             " is not a git repo (provision it before adding runners)";
  PoolSnapshot s = settle(pool);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.unhealthy_reason, reason);
  EXPECT_TRUE(fs::exists(pool_dir() / "locks" / "wt-1.lock.json"));
  EXPECT_TRUE(fs::exists(pool_dir() / "wt-1"));
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult r = run(pool.lease(std::move(req)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "worktree pool for repo is unhealthy: " + reason);
}

// Counterpart of the notice expected in the first case: a detached clone has no branch checked out
// to warn about, and the pool is healthy all the same.
TEST_F(AdoptTest, DetachedCanonicalCloneLogsNoBranchNotice) {
  git_ok(canonical(), {"checkout", "-q", "--detach"});
  util::log::CaptureSink logs;
  auto pool = start();
  EXPECT_TRUE(settle(pool).healthy);
  EXPECT_FALSE(logs.contains("canonical clone has this branch checked out"));
}

// The order is numeric, so 2 comes before 10. The long number is 2^64, one more than std::uint64_t
// can hold, and "wt-4" has a valid number but is a plain file.
TEST(AdoptListing, OnlyPlainDecimalNamesCount) {
  korvel::testing::TempDir tmp;
  for (std::string name : {"wt-1", "wt-10", "wt-2", "wt-01", "wt-+3", "wt-", "wt-two",
                           "wt-18446744073709551616", "locks"}) {
    fs::create_directories(tmp.path() / name);
  }
  write_file(tmp.path() / "wt-4", "file");
  EXPECT_EQ(list_desk_folders(tmp.path()), (std::vector<std::uint64_t>{1, 2, 10}));
}

}  // namespace adopt_t
}  // namespace
}  // namespace korvel::workspace
