#include "workspace/desk_return.h"

#include <gtest/gtest.h>

#include "util/log.h"
#include "workspace/layout.h"
#include "workspace/pool_test_support.h"

namespace korvel::workspace {
namespace {
namespace desk_return_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::q;
using test::read_text;
using test::write_file;

class DeskReturnTest : public test::PoolFixture {
 protected:
  // The git folder of a desk (a worktree's ".git" is a file pointing at it).
  fs::path git_dir(const fs::path& desk) {
    return fs::path(git(desk, {"rev-parse", "--absolute-git-dir"}));
  }
  void reject_pushes() {
    auto hook = origin() / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
  }
};

TEST_F(DeskReturnTest, EveryCleanModeThroughALeaseAndItsReturn) {
  struct Case {
    config::CleanMode mode;
    std::vector<std::string> keep;
    bool ignored_left, kept_left;
    std::string setup_log;  // after the return
  };
  const Case cases[] = {
      {config::CleanMode::KeepIgnored, {}, true, true, "ran\n"},
      {config::CleanMode::Allowlist, {"ignored/keep*"}, false, true, ""},
      // Scrubbed, then set up again.
      {config::CleanMode::Full, {}, false, false, "ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(config::clean_mode_spelling(c.mode)));
    workdir_.name = std::string(config::clean_mode_spelling(c.mode));
    workdir_.clean_mode = c.mode;
    workdir_.keep_paths = c.keep;
    workdir_.setup_command = "mkdir -p ignored && echo ran >> ignored/setup.log";
    auto pool = start();
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
    fs::path desk = lease.path();
    write_file(desk / "README", "changed\n");
    write_file(desk / "untracked.txt", "x");
    write_file(desk / "ignored" / "node_modules" / "dep.js", "x");
    write_file(desk / "ignored" / "keep.me", "x");
    lease.clear_salvage();
    lease.release();
    PoolSnapshot s = settle(pool);
    EXPECT_EQ(s.busy, 0u);
    EXPECT_EQ(s.live, 1u);
    EXPECT_FALSE(fs::exists(lock_file_path(pool_dir(), 1)));
    EXPECT_EQ(read_text(desk / "README"), "hello\n");
    EXPECT_FALSE(fs::exists(desk / "untracked.txt"));
    EXPECT_EQ(fs::exists(desk / "ignored" / "node_modules" / "dep.js"), c.ignored_left);
    EXPECT_EQ(fs::exists(desk / "ignored" / "keep.me"), c.kept_left);
    EXPECT_EQ(read_text(desk / "ignored" / "setup.log"), c.setup_log);
    EXPECT_EQ(git(desk, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");  // parked
    // The same desk serves the next lease.
    EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 1u);
  }
}

TEST_F(DeskReturnTest, AbortedRunIsSalvagedOntoItsBranchEvenWhenThePushIsRefused) {
  reject_pushes();
  auto pool = start();
  auto run_id = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, run_id);
  fs::path desk = lease.path();
  write_file(desk / "work.txt", "unfinished\n");
  util::log::CaptureSink logs;
  lease.release();  // salvage still set: the run did not complete
  settle(pool);

  const std::string branch = "korvel/salvage/" + run_id.to_string();
  EXPECT_EQ(git(canonical(), {"log", "-1", "--format=%s", branch}),
            "wip(korvel): salvaged working state from aborted run " + run_id.to_string());
  EXPECT_EQ(git(canonical(), {"show", branch + ":work.txt"}), "unfinished");
  EXPECT_TRUE(logs.contains("salvage push failed; WIP commit kept locally"));
  bool salvaged_event = false;
  for (const auto& r : logs.records()) {
    if (r.message == "salvaged WIP before recycle") {
      salvaged_event = r.field("sha") == git(canonical(), {"rev-parse", branch});
    }
  }
  EXPECT_TRUE(salvaged_event);
  // Parked where the salvage left it: detached at the salvage commit, clean.
  EXPECT_EQ(git(desk, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  EXPECT_EQ(git(desk, {"status", "--porcelain"}), "");
  EXPECT_EQ(settle(pool).live, 1u);
}

TEST_F(DeskReturnTest, CompletedRunKeepsNothing) {
  auto pool = start();
  auto run_id = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, run_id);
  fs::path desk = lease.path();
  write_file(desk / "work.txt", "scratch\n");
  util::log::CaptureSink logs;
  lease.clear_salvage();
  lease.release();
  settle(pool);
  EXPECT_FALSE(fs::exists(desk / "work.txt"));
  EXPECT_EQ(git(canonical(), {"branch", "--list", "korvel/salvage/*"}), "");
  EXPECT_FALSE(logs.contains("salvaged WIP"));
}

TEST_F(DeskReturnTest, DeskWhoseSalvageFailsIsSetAsideWithItsWork) {
  auto pool = start();
  auto run_id = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, run_id);
  fs::path desk = lease.path();
  write_file(desk / "work.txt", "precious\n");
  // A git command that began after the return holds the desk's index: the
  // lock is not the holder's to remove, and `git add` fails.
  write_file(git_dir(desk) / "index.lock", "");
  fs::last_write_time(git_dir(desk) / "index.lock",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  util::log::CaptureSink logs;
  lease.release();
  PoolSnapshot s = settle(pool);

  EXPECT_TRUE(logs.contains("salvage failed; desk set aside with its uncommitted work"));
  EXPECT_EQ(read_text(desk / "work.txt"), "precious\n");
  EXPECT_TRUE(fs::exists(lock_file_path(pool_dir(), 1)));  // the next start-up retries
  EXPECT_EQ(s.live, 0u);
  // Its place goes to a new desk; its number is not reused.
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 2u);
  EXPECT_TRUE(fs::exists(desk / "work.txt"));
}

TEST_F(DeskReturnTest, DeskDeletedByHandIsReclaimed) {
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
  fs::remove_all(lease.path());
  util::log::CaptureSink logs;
  lease.release();
  PoolSnapshot s = settle(pool);
  EXPECT_TRUE(logs.contains("clean/park failed; reclaiming desk"));
  EXPECT_EQ(s.live, 0u);
  EXPECT_FALSE(fs::exists(lock_file_path(pool_dir(), 1)));
  EXPECT_EQ(git(canonical(), {"worktree", "list"}).find("wt-1"), std::string::npos);
  EXPECT_EQ(lease_now(pool, util::Uuid::new_v4()).desk_id(), 2u);
}

TEST_F(DeskReturnTest, SetupFailingAfterAFullCleanKeepsTheDesk) {
  auto fail = tmp_.path() / "fail";
  workdir_.clean_mode = config::CleanMode::Full;
  workdir_.setup_command = "if [ -e " + q(fail) + " ]; then echo oops >&2; exit 1; fi";
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
  write_file(fail, "");
  util::log::CaptureSink logs;
  lease.clear_salvage();
  lease.release();
  PoolSnapshot s = settle(pool);
  bool named = false;
  for (const auto& r : logs.records()) {
    if (r.message != "post-full-clean setup failed") continue;
    auto e = r.field("error").value_or("");
    named = e.find("exit code: 1") != std::string::npos && e.find("oops") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.live, 1u);
  EXPECT_EQ(s.busy, 0u);
}

TEST_F(DeskReturnTest, BranchStatesOnALeasedDesk) {
  // Kept when ahead of origin; reset to origin when behind or diverged.
  struct Case {
    std::string name;
    bool local_commit, origin_commit;
    bool keeps_local;
  };
  const Case cases[] = {
      {"ahead", true, false, true},
      {"behind", false, true, false},
      {"diverged", true, true, false},
  };
  auto pool = start();
  auto scratch = tmp_.path() / "scratch";
  git_ok(tmp_.path(), {"clone", "-q", origin().string(), scratch.string()});
  auto commit_in = [&](const fs::path& dir, const std::string& file) {
    ASSERT_TRUE(korvel::testing::commit_files(dir, {{file, file + "\n"}}, file).ok());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git_ok(scratch, {"checkout", "-q", "-b", c.name, "origin/main"});
    git_ok(scratch, {"push", "-q", "origin", c.name});
    WorktreeLease first = lease_now(pool, util::Uuid::new_v4(), c.name);
    if (c.local_commit) commit_in(first.path(), c.name + "-local");
    std::string local_tip = git(first.path(), {"rev-parse", "HEAD"});
    first.clear_salvage();
    first.release();
    settle(pool);
    if (c.origin_commit) {
      commit_in(scratch, c.name + "-origin");
      git_ok(scratch, {"push", "-q", "origin", c.name});
    }
    util::log::CaptureSink logs;
    WorktreeLease second = lease_now(pool, util::Uuid::new_v4(), c.name);
    std::string tip = git(second.path(), {"rev-parse", "HEAD"});
    EXPECT_EQ(tip == local_tip, c.keeps_local);
    if (!c.keeps_local) {
      EXPECT_EQ(tip, git(origin(), {"rev-parse", c.name}));
    }
    EXPECT_EQ(logs.contains("local branch diverged from origin"), !c.keeps_local);
    second.clear_salvage();
  }
}

}  // namespace desk_return_t
}  // namespace
}  // namespace korvel::workspace
