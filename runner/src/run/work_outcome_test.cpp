#include "run/work_outcome.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "run/history.h"
#include "run/run_test_support.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/layout.h"
#include "workspace/pool.h"
#include "workspace/startup.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
using test::run_on;

// The daemon was killed after a run's end had committed the desk's work but
// could not push it (its history says salvaged_locally, then its footer),
// before the desk went back. The pool's start adopts the desk: its history
// then says where the work is, whether or not origin took it this time.
TEST(WorkOutcome, AdoptionAtStartUpRecordsWhereItTookALostRunsWork) {
  KORVEL_SKIP_ON_WINDOWS("origin's pre-receive hook is a POSIX shell script");
  struct Case {
    const char* name;
    bool origin_takes_it;
    const char* outcome;
  };
  const Case cases[] = {
      {"origin is back", true, "salvaged"},
      {"origin still refuses", false, "salvaged_locally"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    ASSERT_TRUE(testing::make_repo(tmp / "seed").ok());
    ASSERT_TRUE(testing::make_bare_origin(tmp / "seed", tmp / "origin.git").ok());
    ASSERT_TRUE(testing::git_sync(tmp.path(), {"clone", "-q", util::path_to_utf8(tmp / "origin.git"),
                                        "clone"})
                    .ok());
    if (!c.origin_takes_it) {
      const fs::path hook = tmp / "origin.git" / "hooks" / "pre-receive";
      fs::create_directories(hook.parent_path());
      testing::write_file(hook, "#!/bin/sh\necho 'origin is away' >&2\nexit 1\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    // The desk as the killed daemon left it: leased to the run, its work
    // committed on the run's salvage branch, which origin lacks.
    const util::Uuid run_id = util::Uuid::new_v4();
    const fs::path pool_dir = tmp / "worktrees" / "repo";
    const fs::path desk = workspace::desk_path(pool_dir, 1);
    fs::create_directories(pool_dir / "locks");
    ASSERT_TRUE(testing::git_sync(tmp / "clone", {"worktree", "add", "-q", "--detach",
                                                  util::path_to_utf8(desk)})
                    .ok());
    const std::string branch = "korvel/salvage/" + run_id.to_string();
    ASSERT_TRUE(testing::git_sync(desk, {"checkout", "-q", "-b", branch}).ok());
    auto sha = testing::commit_files(desk, {{"agent.txt", "the agent's work\n"}}, "wip");
    ASSERT_TRUE(sha.ok());
    workspace::LockFile lock{workspace::LockKind::Run, run_id, std::nullopt, std::nullopt};
    lock.ending = "completed";
    ASSERT_TRUE(workspace::store_lock_file(workspace::lock_file_path(pool_dir, 1), lock).ok());
    const fs::path runner_dir = tmp / "runners" / util::Uuid::new_v4().to_string();
    const fs::path file = run_history_path(runner_dir, run_id);
    fs::create_directories(file.parent_path());
    const util::Timestamp now = util::system_clock().now();
    std::string lines;
    for (const HistoryEntry& e :
         {HistoryEntry(history_header(run_id, "fix it", std::nullopt, now)),
          HistoryEntry(history::Lifecycle{now, "salvaged_locally",
                                          "refs/heads/" + branch + " " + *sha +
                                              "; the push to origin failed: unreachable"}),
          HistoryEntry(history::Footer{now, "completed", nullptr, std::nullopt})}) {
      lines += serialize_history_entry(e) + "\n";
    }
    testing::write_file(file, lines);

    async::Runtime rt{2};
    config::WorkdirConfig wd;
    wd.name = "repo";
    wd.path = tmp / "clone";
    wd.pool_size = 1;
    auto pool = run_on(rt, workspace::start_worktree_pool(wd, tmp / "worktrees",
                                                          async::current_clock(),
                                                          run_history_report(tmp / "runners")));
    ASSERT_TRUE(run_on(rt, pool.query_owner_snapshot()).has_value());

    auto read = read_run_history_now(file);
    ASSERT_TRUE(read.ok());
    auto last = std::find_if(read->rbegin(), read->rend(), is_work_outcome);
    ASSERT_NE(last, read->rend());
    const auto& outcome = std::get<history::Lifecycle>(*last);
    EXPECT_EQ(outcome.state, c.outcome) << outcome.detail.value_or("");
    auto on_origin = testing::git_sync(tmp / "origin.git", {"rev-parse", "--verify", "-q", branch});
    EXPECT_EQ(on_origin.ok(), c.origin_takes_it);
    if (on_origin.ok()) {
      EXPECT_EQ(util::trim(*on_origin), *sha);
      EXPECT_EQ(outcome.detail.value_or(""),
                "refs/heads/" + branch + " " + *sha + "; pushed to origin at the desk's return");
    }
  }
}

}  // namespace
}  // namespace korvel::run
