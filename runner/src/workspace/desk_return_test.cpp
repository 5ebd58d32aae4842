#include "workspace/desk_return.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/layout.h"
#include "workspace/pool_test_support.h"
#include "workspace/quarantine.h"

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
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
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

// What git leaves in a desk's git folder while an operation is in progress,
// or while a command holds a lock.
const char* const kLeftoverState[] = {
    "index.lock", "HEAD.lock",        "rebase-merge", "rebase-apply",
    "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD",  "REBASE_HEAD",
    "sequencer",  "BISECT_LOG",       "BISECT_START",
};

// The holder's agent (gone by the return) left the desk in a state git
// refuses to work past, or in the middle of an operation: the return heals
// it, keeps the work, and the next run on the same branch gets the same desk,
// clean.
TEST_F(DeskReturnTest, ADeskLeftLockedOrMidOperationIsHealedForTheNextRunOnItsBranch) {
  // Two commits that change README's one line apart, for the conflicts.
  std::string branch;
  auto diverge = [&branch](const fs::path& desk) {
    write_file(desk / "README", "one\n");
    git_ok(desk, {"commit", "-qam", "one"});
    git_ok(desk, {"branch", "-f", "side", "HEAD~1"});
    git_ok(desk, {"checkout", "-q", "side"});
    write_file(desk / "README", "two\n");
    git_ok(desk, {"commit", "-qam", "two"});
    git_ok(desk, {"checkout", "-q", branch});
  };
  auto stale = [](const fs::path& file) {
    write_file(file, "");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& desk)> leave;
  };
  const Case cases[] = {
      {"a stale index lock", [&](const fs::path& desk) { stale(git_dir(desk) / "index.lock"); }},
      {"stale head and branch locks",
       [&](const fs::path& desk) {
         stale(git_dir(desk) / "HEAD.lock");
         stale(canonical() / ".git" / "refs" / "heads" / (branch + ".lock"));
       }},
      {"a rebase stopped at a conflict",
       [&](const fs::path& desk) {
         diverge(desk);
         (void)testing::git_sync(desk, {"rebase", "side"});
       }},
      {"a merge stopped at a conflict",
       [&](const fs::path& desk) {
         diverge(desk);
         (void)testing::git_sync(desk, {"merge", "side"});
       }},
      {"a cherry-pick stopped at a conflict",
       [&](const fs::path& desk) {
         diverge(desk);
         (void)testing::git_sync(desk, {"cherry-pick", "side"});
       }},
      {"a revert stopped at a conflict",
       [&](const fs::path& desk) {
         write_file(desk / "README", "one\n");
         git_ok(desk, {"commit", "-qam", "one"});
         write_file(desk / "README", "two\n");
         git_ok(desk, {"commit", "-qam", "two"});
         (void)testing::git_sync(desk, {"revert", "--no-edit", "HEAD~1"});
       }},
      {"a bisect",
       [&](const fs::path& desk) {
         write_file(desk / "README", "one\n");
         git_ok(desk, {"commit", "-qam", "one"});
         (void)testing::git_sync(desk, {"bisect", "start", "HEAD", "HEAD~1"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workdir_.name = std::string("w") + std::to_string(&c - cases);
    branch = "feature-" + workdir_.name;
    git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
    auto pool = start();
    fs::path desk;
    std::vector<std::string> log_lines;
    {
      WorktreeLease lease = lease_now(pool, util::Uuid::new_v4(), branch);
      desk = lease.path();
      write_file(desk / "work.txt", "the agent's work\n");
      c.leave(desk);
      util::log::CaptureSink logs;
      lease.release();
      PoolSnapshot s = settle(pool);
      log_lines = logs.lines();
      EXPECT_EQ(s.live, 1u) << "the desk was set aside or reclaimed";
      EXPECT_FALSE(logs.contains("salvage failed")) << ::testing::PrintToString(logs.lines());
    }
    const fs::path gd = git_dir(desk);
    for (const char* name : kLeftoverState) EXPECT_FALSE(fs::exists(gd / name)) << name;
    EXPECT_FALSE(fs::exists(canonical() / ".git" / "refs" / "heads" / (branch + ".lock")));
    // The work went somewhere on origin.
    auto kept = testing::git_sync(origin(), {"log", "--all", "--format=%s", "--", "work.txt"});
    if (kept.ok() && kept->empty()) ADD_FAILURE() << ::testing::PrintToString(log_lines);
    ASSERT_TRUE(kept.ok());
    EXPECT_NE(*kept, "") << "the agent's work is not on origin";

    WorktreeLease next = lease_now(pool, util::Uuid::new_v4(), branch);
    EXPECT_EQ(next.desk_id(), 1u);
    EXPECT_EQ(git(next.path(), {"status", "--porcelain"}), "");
    EXPECT_EQ(git(next.path(), {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    next.release();
    settle(pool);
  }
}

// Only the submodule's own files changed: the outer tree has nothing to
// commit, which is no failure. The desk stays in service with the
// submodule's work in it, and nothing piles up beside the pool.
TEST_F(DeskReturnTest, AnEditInsideASubmoduleIsNoSalvageFailure) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  const fs::path sub_origin = tmp_.path() / "sub.git";
  ASSERT_TRUE(testing::make_repo(tmp_.path() / "sub-seed", {{"lib.txt", "lib\n"}}).ok());
  ASSERT_TRUE(testing::make_bare_origin(tmp_.path() / "sub-seed", sub_origin).ok());
  git_ok(canonical(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                       sub_origin.string(), "sub"});
  git_ok(canonical(), {"commit", "-qm", "a submodule"});
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:main"});
  auto pool = start();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
    const fs::path desk = lease.path();
    git_ok(desk, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
    write_file(desk / "sub" / "lib.txt", "the agent's edit of the library\n");
    util::log::CaptureSink logs;
    lease.release();
    PoolSnapshot s = settle(pool);
    EXPECT_FALSE(logs.contains("salvage failed")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(s.live, 1u);
    EXPECT_EQ(read_text(desk / "sub" / "lib.txt"), "the agent's edit of the library\n");
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(pool_dir())) {
    entries.push_back(e.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"locks", "wt-1"}));
  EXPECT_FALSE(fs::exists(pool_quarantine_dir(pool_dir())));
  EXPECT_EQ(git(canonical(), {"branch", "--list", "korvel/salvage/*"}), "");
}

// A full disk at the salvage's `git add` (the clone's objects on a small
// tmpfs): the desk is set aside with its work, and its branch, which git
// could not detach there either, is refused with the set-aside message. Once
// space is free and the pool's back-off is over, the next lease of the branch
// tries the salvage again: the work reaches origin's branch, the desk is back
// in service and the branch is leased, without the user's hands.
TEST_F(DeskReturnTest, ASalvageAFullDiskRefusedIsTriedAgainOnceSpaceIsFree) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  const fs::path small = tmp_.path() / "small";
  fs::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=2m tmpfs " + q(small) + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount -l " + q(at)).c_str()); }
  } unmount{small};
  test::make_origin_and_clone(small);
  workdir_.path = small / "clone";
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  const fs::path origin_repo = small / "origin.git";
  auto pool = start();
  const util::Uuid run_id = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, run_id, "feature");
  const fs::path desk = lease.path();
  write_file(desk / "work.txt", "the agent's work\n");
  // Every block of the tmpfs taken.
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      filler.flush();
    }
  }
  util::log::CaptureSink logs;
  lease.release();
  EXPECT_EQ(settle(pool).live, 0u);
  ASSERT_TRUE(logs.contains("salvage failed; desk set aside"))
      << ::testing::PrintToString(logs.lines());
  auto lease_feature = [&] {
    LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    req.branch = "feature";
    return run(pool.lease(std::move(req)));
  };
  {
    LeaseResult refused = lease_feature();
    ASSERT_FALSE(refused.ok()) << "git detached the set-aside desk on a full disk";
    EXPECT_NE(refused.error().text().find("set aside"), std::string::npos)
        << refused.error().text();
  }
  fs::remove(small / "filler");
  // Space is free, but the back-off is not over: the message stays.
  EXPECT_FALSE(lease_feature().ok());
  clock_.advance(kUnhealthyBackoffFirst);
  LeaseResult again = lease_feature();
  ASSERT_TRUE(again.ok()) << again.error().text() << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(git(again.lease().path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  EXPECT_EQ(git(origin_repo, {"show", "feature:work.txt"}), "the agent's work");
  EXPECT_EQ(again.lease().desk_id(), 1u);  // the set-aside desk, back in service
  EXPECT_TRUE(logs.contains("set-aside desk's work kept on a later try"));
  again.lease().release();
  EXPECT_EQ(settle(pool).live, 1u);
  EXPECT_FALSE(fs::exists(lock_file_path(pool_dir(), 1)));
}

// A desk whose work could not be kept is set aside even when git refuses to
// detach it: its branch is freed all the same, and a refusal that still
// names such a desk says what it is.
TEST_F(DeskReturnTest, ASetAsideDeskGivesUpItsBranch) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/other"});
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4(), "feature");
  const fs::path desk = lease.path();
  write_file(desk / "work.txt", "precious\n");
  // A git command that began after the return holds the index: neither the
  // salvage nor a detach through git can go on.
  const fs::path lock = git_dir(desk) / "index.lock";
  write_file(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() + std::chrono::hours(1));
  util::log::CaptureSink logs;
  lease.release();
  EXPECT_EQ(settle(pool).live, 0u);
  EXPECT_TRUE(logs.contains("salvage failed; desk set aside"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(read_text(desk / "work.txt"), "precious\n");
  EXPECT_FALSE(logs.contains("still holds its branch")) << ::testing::PrintToString(logs.lines());

  WorktreeLease again = lease_now(pool, util::Uuid::new_v4(), "feature");
  EXPECT_EQ(again.desk_id(), 2u);
  EXPECT_EQ(git(again.path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  again.release();
  settle(pool);

  // The set-aside desk holding a branch again is named for what it is; a
  // folder an agent added beside the desks, under a desk's name, is not.
  auto refusal = [&](const std::string& branch) {
    LeaseRequest req;
    req.holder_id = util::Uuid::new_v4();
    req.branch = branch;
    LeaseResult refused = run(pool.lease(std::move(req)));
    EXPECT_FALSE(refused.ok());
    return refused.ok() ? std::string() : refused.error().text();
  };
  fs::remove(lock);
  git_ok(desk, {"checkout", "-q", "other"});
  const std::string set_aside = refusal("other");
  EXPECT_NE(set_aside.find("a desk this pool set aside"), std::string::npos) << set_aside;
  EXPECT_NE(set_aside.find(util::quoted(desk.string())), std::string::npos) << set_aside;
  git_ok(desk, {"checkout", "-q", "--detach"});
  git_ok(canonical(), {"worktree", "add", "-q", (pool_dir() / "wt-9").string(), "other"});
  const std::string added = refusal("other");
  EXPECT_EQ(added.find("set aside"), std::string::npos) << added;
  EXPECT_NE(added.find("outside the pool's desks"), std::string::npos) << added;
  EXPECT_NE(added.find(util::quoted((pool_dir() / "wt-9").string())), std::string::npos) << added;
}

// What an agent wrote into the configuration the desks share with the
// user's clone, and into its desk's own, is gone at the return, before the
// salvage: the salvage goes to origin, not to the repository the agent named,
// and the next holder's desk is its own work tree again.
TEST_F(DeskReturnTest, TheReturnPutsBackWhatAnAgentWroteIntoTheConfiguration) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  // The user's own guarded setting, there before the pool: it stays.
  git_ok(canonical(), {"config", "credential.helper", "store"});
  auto pool = start();
  // Its settings, sorted: a key put back is written at the file's end.
  auto settings = [&] {
    auto listed = testing::git_sync(
        canonical(), {"config", "--file", (canonical() / ".git" / "config").string(), "--list"});
    std::vector<std::string> lines;
    std::istringstream in(listed.value_or("?"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> before = settings();
  const util::Uuid holder = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, holder);
  const fs::path desk = lease.path();
  const fs::path theirs = tmp_.path() / "theirs.git";
  git_ok(tmp_.path(), {"init", "-q", "--bare", theirs.string()});
  const fs::path marker = tmp_.path() / "ran";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_file(elsewhere / "theirs.txt", "not the project's\n");
  const std::string touch = "touch " + q(marker);
  write_file(tmp_.path() / "included", "[core]\n\tfsmonitor = " + touch + "\n");
  for (const std::vector<std::string>& set : std::vector<std::vector<std::string>>{
           {"remote.origin.pushurl", theirs.string()},
           {"url." + theirs.string() + ".insteadOf", origin().string()},
           {"core.alternateRefsCommand", touch},
           {"include.path", (tmp_.path() / "included").string()},
           {"credential.helper", "!" + touch},
           {"extensions.worktreeConfig", "true"}}) {
    git_ok(desk, {"config", set[0], set[1]});
  }
  git_ok(desk, {"config", "--worktree", "core.worktree", elsewhere.string()});
  git_ok(desk, {"config", "--worktree", "core.sparseCheckout", "true"});
  write_file(git_dir(desk) / "info" / "sparse-checkout", "/nothing\n");
  write_file(canonical() / ".git" / "objects" / "info" / "alternates",
             (theirs / "objects").string() + "\n");
  write_file(desk / "work.txt", "the agent's work\n");
  util::log::CaptureSink logs;
  lease.release();
  EXPECT_EQ(settle(pool).live, 1u);
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(canonical() / ".git" / "objects" / "info" / "alternates"));
  EXPECT_FALSE(fs::exists(git_dir(desk) / "config.worktree"));
  EXPECT_FALSE(fs::exists(git_dir(desk) / "info" / "sparse-checkout"));
  EXPECT_TRUE(logs.contains("put back a change to the clone's shared configuration"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("removed configuration the returned desk's holder wrote"))
      << ::testing::PrintToString(logs.lines());
  // The salvage went to origin.
  auto salvaged = testing::git_sync(
      origin(), {"log", "-1", "--format=%s", "refs/heads/" + salvage_branch_name(holder)});
  EXPECT_NE(salvaged.value_or("").find("salvaged"), std::string::npos) << salvaged.value_or("");
  EXPECT_EQ(testing::git_sync(theirs, {"for-each-ref"}).value_or("?"), "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_text(elsewhere / "theirs.txt"), "not the project's\n");
  WorktreeLease next = lease_now(pool, util::Uuid::new_v4());
  EXPECT_EQ(next.path(), desk);
  EXPECT_EQ(fs::path(testing::git_sync(desk, {"rev-parse", "--show-toplevel"}).value_or("")),
            fs::canonical(desk));
  EXPECT_EQ(read_text(desk / "README"), "hello\n");
  EXPECT_EQ(testing::git_sync(desk, {"status", "--porcelain"}).value_or("?"), "");
  next.clear_salvage();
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
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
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
