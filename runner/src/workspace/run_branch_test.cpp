#include "workspace/run_branch.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "workspace/git.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace run_branch_test {
namespace fs = std::filesystem;
using namespace test;

TEST(CheckoutRunBranch, AheadBehindDivergedAndHeld) {
  korvel::testing::TempDir tmp;
  make_origin_and_clone(tmp.path());
  auto clone = tmp.path() / "clone";
  async::Runtime rt{2};
  auto run = [&](auto body) { return async::test::run(rt, std::move(body)); };
  // Origin gains branch "feat" with one commit beyond main.
  git_ok(clone, {"checkout", "-q", "-b", "feat"});
  ASSERT_TRUE(korvel::testing::commit_files(clone, {{"f", "1\n"}}, "f1").ok());
  git_ok(clone, {"push", "-q", "origin", "feat"});
  git_ok(clone, {"checkout", "-q", "--detach"});
  auto desk = tmp.path() / "wt-1";
  ASSERT_TRUE(run(git_worktree_add(clone, desk)).ok());
  auto tip = [&](const fs::path& d, std::string ref) {
    return *run(run_git(d, {"rev-parse", ref}));
  };

  // Held by the canonical clone.
  git_ok(clone, {"checkout", "-q", "feat"});
  auto held = run(checkout_run_branch(desk, "feat"));
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.error().message().starts_with("branch \"feat\" is already checked out at "));
  git_ok(clone, {"checkout", "-q", "--detach"});

  // Ahead: a local commit beyond origin is kept.
  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  ASSERT_TRUE(korvel::testing::commit_files(desk, {{"g", "2\n"}}, "ahead").ok());
  std::string ahead = tip(desk, "HEAD");
  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  EXPECT_EQ(tip(desk, "HEAD"), ahead);

  // Diverged: origin moves on elsewhere; the local branch is reset to origin.
  git_ok(clone, {"checkout", "-q", "-B", "other", "origin/feat"});
  ASSERT_TRUE(korvel::testing::commit_files(clone, {{"h", "3\n"}}, "theirs").ok());
  git_ok(clone, {"push", "-q", "origin", "other:feat"});
  git_ok(clone, {"checkout", "-q", "--detach"});
  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  EXPECT_EQ(tip(desk, "HEAD"), tip(clone, "other"));

  // Behind: local branch reset back, then fast-forwarded to origin.
  git_ok(desk, {"reset", "-q", "--hard", "HEAD~1"});
  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  EXPECT_EQ(tip(desk, "HEAD"), tip(clone, "other"));

  // Refused names run no git command.
  auto bad = run(checkout_run_branch(desk, "+x:refs/heads/main"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid work branch name: \"+x:refs/heads/main\"");
  EXPECT_FALSE(run(checkout_run_branch(desk, "a..b")).ok());
}

// The tip the checkout compares and starts from is the one this fetch brought,
// even in a clone whose fetch refspec leaves the branch's remote-tracking ref
// out (a stale origin/<branch> would pass the behind local branch as current).
TEST(CheckoutRunBranch, TheFetchedTipIsThisFetchsWhateverTheCloneRefspec) {
  korvel::testing::TempDir tmp;
  make_origin_and_clone(tmp.path());
  auto clone = tmp.path() / "clone";
  async::Runtime rt{2};
  auto run = [&](auto body) { return async::test::run(rt, std::move(body)); };
  auto tip = [&](const fs::path& d, std::string ref) {
    return *run(run_git(d, {"rev-parse", ref}));
  };
  git_ok(clone, {"checkout", "-q", "-b", "feat"});
  ASSERT_TRUE(korvel::testing::commit_files(clone, {{"f", "1\n"}}, "f1").ok());
  git_ok(clone, {"push", "-q", "origin", "feat"});
  git_ok(clone, {"checkout", "-q", "--detach"});
  auto desk = tmp.path() / "wt-1";
  ASSERT_TRUE(run(git_worktree_add(clone, desk)).ok());
  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  git_ok(desk, {"checkout", "-q", "--detach"});

  // Origin moves on; the desk's branch is now only behind. The refspec is
  // narrowed first, so the push leaves origin/feat where it was too.
  git_ok(clone, {"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
  git_ok(clone, {"checkout", "-q", "-B", "other", "origin/feat"});
  ASSERT_TRUE(korvel::testing::commit_files(clone, {{"g", "2\n"}}, "g2").ok());
  git_ok(clone, {"push", "-q", "origin", "other:feat"});
  const std::string new_tip = tip(clone, "other");
  git_ok(clone, {"checkout", "-q", "--detach"});

  ASSERT_TRUE(run(checkout_run_branch(desk, "feat")).ok());
  EXPECT_EQ(tip(desk, "HEAD"), new_tip);
  EXPECT_EQ(tip(desk, "refs/heads/feat"), new_tip);
}

TEST(PrepareWorkingDir, Outcomes) {
  korvel::testing::TempDir tmp;
  async::Runtime rt{2};
  auto run = [&](auto body) { return async::test::run(rt, std::move(body)); };
  auto plain = run(prepare_working_dir(tmp.path() / "a", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(plain));
  EXPECT_EQ(std::get<PreparedWorkingDir>(plain).kind, PreparedWorkingDir::Kind::Plain);
  write_file(tmp.path() / "a" / "x", "x");
  auto nonempty =
      run(prepare_working_dir(tmp.path() / "a", std::string("https://example.invalid/r.git")));
  ASSERT_TRUE(std::holds_alternative<WorkingDirError>(nonempty));
  EXPECT_EQ(std::get<WorkingDirError>(nonempty).kind, WorkingDirError::Kind::NonEmptyNotGit);
  auto scheme = run(prepare_working_dir(tmp.path() / "b", std::string("file:///tmp/x")));
  ASSERT_TRUE(std::holds_alternative<WorkingDirError>(scheme));
  EXPECT_EQ(std::get<WorkingDirError>(scheme).text(),
            "repo_url has an unsupported scheme: \"file:///tmp/x\"");
}

}  // namespace run_branch_test
}  // namespace korvel::workspace
