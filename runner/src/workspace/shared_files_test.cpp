// The files of the clone's shared git folder that git obeys for every
// worktree and for the user's clone, beside its configuration: what an agent
// writes there is put back at the return, the daemon's git honours no
// replace ref or graft, a put-back that fails stays pending until it lands,
// and a cause that fails every salvage does not grow the pool without end.
#include <gtest/gtest.h>

#include <atomic>

#include "util/log.h"
#include "util/text.h"
#include "workspace/config_record.h"
#include "workspace/desk_return.h"
#include "workspace/pending_put_back.h"
#include "workspace/pool_record.h"
#include "workspace/pool_test_support.h"

namespace korvel::workspace {
namespace {
namespace shared_files_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::read_text;
using test::write_file;

class SharedFilesTest : public test::AgentRepoPoolFixture {
 protected:
  // What origin's branch holds at `file`; "(none)" when it has no such file.
  std::string on_origin(const std::string& branch, const std::string& file) {
    auto got = korvel::testing::git_sync(origin(), {"show", branch + ":" + file});
    return got.ok() ? *got : "(none)";
  }
  std::string origin_files(const std::string& branch) {
    return korvel::testing::git_sync(origin(), {"ls-tree", "-r", "--name-only", branch})
        .value_or("?");
  }
  // A lease whose run writes `file` and ends without committing it: its
  // return salvages the work onto its branch and pushes it.
  void run_leaves_work(const WorktreePool& pool, const std::string& branch,
                       const std::string& file) {
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4(), branch);
    write_file(lease.path() / file, "the run's own work\n");
    lease.release();
    settle(pool);
  }
  std::string shared_text(const std::string& name) { return read_text(shared() / name); }
};

// An agent (its desk still out) writes one of the shared files; another run
// then works on its own branch. That run's return puts the file back before
// its salvage stages anything, so its new file reaches origin; the user's
// clone ends with the file as the pool recorded it (the daemon's own
// exclude line included), each put-back is logged at WARN, and nothing goes
// to the agent's repository.
TEST_F(SharedFilesTest, AnAgentsSharedFileIsPutBackBeforeAnotherRunsSalvage) {
  struct Case {
    const char* file;
    std::string agents;  // the file's text as the agent leaves it
  };
  auto head = git(canonical(), {"rev-parse", "HEAD"});
  const Case cases[] = {
      // Hides every new file from the salvage, and the user's own status.
      {"info/exclude", "*\n"},
      // The daemon's own line gone: the run's context folder would be committed.
      {"info/exclude", ""},
      // Fails every staging ("BOM is required"), the user's `git add` too.
      {"info/attributes", "* working-tree-encoding=UTF-16\n"},
      // Cuts history at the clone's tip for every git that honours grafts.
      {"info/grafts", head + "\n"},
  };
  auto pool = start();
  settle(pool);
  const std::string recorded_exclude = shared_text("info/exclude");
  EXPECT_NE(recorded_exclude.find("/.korvel/\n"), std::string::npos) << recorded_exclude;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " <- " + c.agents);
    const std::string branch = "work-" + std::to_string(++n);
    git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
    const bool existed = fs::exists(shared() / c.file);
    const std::string before = existed ? shared_text(c.file) : "";
    WorktreeLease agent = lease_now(pool, util::Uuid::new_v4());
    write_file(shared() / c.file, c.agents);
    util::log::CaptureSink logs;
    run_leaves_work(pool, branch, "new-file.txt");
    EXPECT_EQ(on_origin(branch, "new-file.txt"), "the run's own work");
    EXPECT_EQ(on_origin(branch, "README"), "hello");
    EXPECT_EQ(fs::exists(shared() / c.file), existed);
    EXPECT_EQ(existed ? shared_text(c.file) : "", before);
    EXPECT_TRUE(logs.contains(std::string("put back a change to the clone's shared "
                                          "configuration")) &&
                logs.contains(c.file))
        << ::testing::PrintToString(logs.lines());
    agent.clear_salvage();
    agent.release();
    settle(pool);
  }
  EXPECT_EQ(shared_text("info/exclude"), recorded_exclude);
  expect_nothing_pushed_to_theirs();
}

// A replace ref an agent writes in the shared folder (its desk still out)
// names a commit of its own for origin's tip of another branch: the run on
// that branch gets origin's files, its salvage pushes its own work on them
// (README kept, nothing of the agent's), and the ref goes at the return with
// a WARN. One the user makes while no agent works is the user's, and stays.
TEST_F(SharedFilesTest, AReplaceRefGivesNoDeskTheAgentsTreeAndGoesAtTheReturn) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/other"});
  const std::string tip = git(canonical(), {"rev-parse", "HEAD"});
  auto pool = start();
  WorktreeLease agent = lease_now(pool, util::Uuid::new_v4());
  // The agent's commit: its own file in place of the project's.
  write_file(agent.path() / "agents.txt", "the agent's file\n");
  git_ok(agent.path(), {"rm", "-q", "--cached", "README"});
  git_ok(agent.path(), {"add", "agents.txt"});
  const std::string tree = git(agent.path(), {"write-tree"});
  const std::string theirs_commit = git(agent.path(), {"commit-tree", tree, "-m", "agent's"});
  git_ok(agent.path(), {"replace", tip, theirs_commit});
  git_ok(agent.path(), {"reset", "-q", "--hard"});
  ASSERT_NE(git(canonical(), {"for-each-ref", "refs/replace/"}), "");
  // The daemon's git sees origin's tree while the ref is there.
  EXPECT_EQ(git(canonical(), {"ls-tree", "--name-only", tip}), ".gitignore\nREADME");

  util::log::CaptureSink logs;
  WorktreeLease next = lease_now(pool, util::Uuid::new_v4(), "other");
  EXPECT_TRUE(fs::exists(next.path() / "README"));
  EXPECT_FALSE(fs::exists(next.path() / "agents.txt"));
  write_file(next.path() / "mine.txt", "the run's own work\n");
  next.release();
  settle(pool);
  EXPECT_EQ(origin_files("other"), ".gitignore\nREADME\nmine.txt");
  EXPECT_EQ(git(canonical(), {"for-each-ref", "refs/replace/"}), "");
  EXPECT_TRUE(logs.contains("refs/replace/" + tip)) << ::testing::PrintToString(logs.lines());
  agent.clear_salvage();
  agent.release();
  settle(pool);

  // The user's own, made while no desk is out, is taken into the record.
  git_ok(canonical(), {"replace", tip, theirs_commit});
  WorktreeLease after = lease_now(pool, util::Uuid::new_v4());
  after.clear_salvage();
  after.release();
  settle(pool);
  EXPECT_NE(git(canonical(), {"for-each-ref", "refs/replace/"}), "");
  expect_nothing_pushed_to_theirs();
}

// A put-back that fails (here the agent put a file where the shared folder's
// info folder was, so the recorded exclude file cannot be written back) is
// pending: shown in the status and kept on disk, a restart puts back rather
// than takes, the run's work stays in its desk rather than being staged
// under the agent's files, and no change of the clone is taken meanwhile.
// Once the cause is gone the next lease puts back, the pending mark goes,
// and the set-aside desk's work reaches origin.
TEST_F(SharedFilesTest, AFailedPutBackStaysPendingTakesNothingAndIsTriedAgain) {
  // The retry timers wait; the leases try again.
  clock_.set_auto_advance(false);
  auto pool = start();
  const util::Uuid first = util::Uuid::new_v4();
  WorktreeLease agent = lease_now(pool, first);
  const fs::path desk = agent.path();
  git_ok(desk, {"config", "remote.origin.pushurl", theirs().string()});
  fs::remove_all(shared() / "info");
  write_file(shared() / "info", "not a folder\n");
  write_file(desk / "work.txt", "the first run's work\n");
  agent.release();
  PoolSnapshot snapshot = settle(pool);
  ASSERT_TRUE(snapshot.put_back_pending.has_value());
  EXPECT_NE(snapshot.put_back_pending->find("info/exclude"), std::string::npos)
      << *snapshot.put_back_pending;
  EXPECT_TRUE(pending_put_back_on_disk(pool_dir()));
  EXPECT_EQ(read_text(desk / "work.txt"), "the first run's work\n");
  EXPECT_EQ(origin_log().find(first.to_string()), std::string::npos) << origin_log();

  // The user's change while the put-back is pending is not taken.
  git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "same daemon");
    if (restart) pool = start();
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
    EXPECT_EQ(test::joined(lease.pool_notes()).find("took a change"), std::string::npos)
        << test::joined(lease.pool_notes());
    lease.clear_salvage();
    lease.release();
    snapshot = settle(pool);
    EXPECT_TRUE(snapshot.put_back_pending.has_value());
    for (const PoolConfigChange& change : snapshot.config_changes) {
      EXPECT_NE(change.what, ConfigChangeAction::Taken) << change.key;
    }
  }

  // The cause goes; the next lease puts back, and the set-aside desk's work
  // is salvaged once its back-off is over.
  fs::remove(shared() / "info");
  fs::create_directories(shared() / "info");
  WorktreeLease later = lease_now(pool, util::Uuid::new_v4());
  later.clear_salvage();
  later.release();
  snapshot = settle(pool);
  EXPECT_FALSE(snapshot.put_back_pending.has_value()) << snapshot.put_back_pending.value_or("");
  EXPECT_FALSE(pending_put_back_on_disk(pool_dir()));
  EXPECT_NE(shared_text("info/exclude").find("/.korvel/"), std::string::npos);
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  EXPECT_EQ(clone_key("core.hookspath"), "(unset)");
  EXPECT_NE(origin_log().find(first.to_string()), std::string::npos) << origin_log();
  expect_nothing_pushed_to_theirs();
  clock_.advance(kUnhealthyBackoffMax * 2);  // the timers left find nothing pending
  EXPECT_FALSE(settle(pool).put_back_pending.has_value());
}

// A pending put-back a restart finds with nothing left to put back (the
// clone is as recorded) is over: the user's later change is taken again.
TEST_F(SharedFilesTest, APendingPutBackWithNothingLeftIsOverAtTheRestart) {
  start();
  write_file(pending_put_back_path(pool_dir()), "{}\n");
  auto pool = start();
  EXPECT_FALSE(settle(pool).put_back_pending.has_value());
  EXPECT_FALSE(pending_put_back_on_disk(pool_dir()));
  git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
  EXPECT_NE(test::joined(lease.pool_notes()).find("took a change"), std::string::npos);
  lease.clear_salvage();
}

// A cause that fails every salvage (an attributes file the runs' agents
// leave in their work trees) sets each desk aside with its work; past the
// bound a lease fails and says why, naming the file that sets the attribute,
// rather than the pool making one more desk per run.
TEST_F(SharedFilesTest, SetAsideDesksAreBoundedAndTheRefusalNamesTheCause) {
  workdir_.pool_size = 1;
  auto pool = start();
  std::vector<fs::path> aside;
  for (std::size_t i = 0; i < kSetAsideBound; ++i) {
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
    write_file(lease.path() / ".gitattributes", "* working-tree-encoding=UTF-16\n");
    write_file(lease.path() / "notes.txt", "hello\n");
    aside.push_back(lease.path());
    lease.release();
    settle(pool);
  }
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  LeaseResult refused = run(pool.lease(std::move(req)));
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().text();
  EXPECT_NE(text.find("set aside 2 desks"), std::string::npos) << text;
  EXPECT_NE(text.find("BOM"), std::string::npos) << text;
  EXPECT_NE(text.find("working-tree-encoding=UTF-16"), std::string::npos) << text;
  EXPECT_NE(text.find(util::quoted((aside.back() / ".gitattributes").string())), std::string::npos)
      << text;
  EXPECT_NE(text.find("BOM is required in '"), std::string::npos) << text;
  std::size_t desks = 0;
  for (const auto& entry : fs::directory_iterator(pool_dir())) {
    desks += entry.path().filename().string().starts_with("wt-");
  }
  EXPECT_EQ(desks, kSetAsideBound);
  // The work stays where it was written.
  for (const fs::path& desk : aside) EXPECT_EQ(read_text(desk / "notes.txt"), "hello\n");
}

// Whether a run's process still lives is one input of the pool's "an agent
// may be working": while one does, the user's change is put back at the next
// return instead of taken.
TEST_F(SharedFilesTest, AChangeMadeWhileARunsProcessLivesIsNeverTaken) {
  std::atomic<bool> alive{false};
  auto pool =
      run(start_worktree_pool(workdir_, root(), clock_, {}, [&alive] { return alive.load(); }));
  for (bool lives : {true, false}) {
    SCOPED_TRACE(lives ? "a process lives" : "none lives");
    (void)korvel::testing::git_sync(canonical(), {"config", "--unset-all", "core.hooksPath"});
    settle(pool);
    alive = lives;
    git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
    WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
    alive = false;
    lease.clear_salvage();
    lease.release();
    settle(pool);
    EXPECT_EQ(clone_key("core.hookspath"), lives ? "(unset)" : ".husky/_");
  }
}

// The record keeps the shared files and replace refs across a restart; one
// an earlier daemon wrote without them reads as not having taken them.
TEST(PoolRecordForm, SharedFilesAndReplaceRefsRoundTrip) {
  PoolRecord record;
  record.shared_git_dir = "/r/.git";
  record.config.exclude = "/.korvel/\n";
  record.config.attributes_link = "/elsewhere";
  record.config.replace_refs = {{"refs/replace/aa", "bb"}};
  auto read = read_pool_record(write_pool_record(record));
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(*read, record);

  auto older = read_pool_record(
      R"({"shared_git_dir": "/r/.git", "origin": null, "entries": [], "alternates": null,
          "alternates_link": null, "config_link": null})");
  ASSERT_TRUE(older.ok()) << older.error().full();
  EXPECT_FALSE(older->shared_files_recorded);
}

}  // namespace shared_files_t
}  // namespace
}  // namespace korvel::workspace
