#include "workspace/git.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "workspace/layout.h"
#include "workspace/run_branch.h"
#include "workspace/setup_command.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace git_test {
namespace fs = std::filesystem;
using namespace test;

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_origin_and_clone(tmp_.path());
    clone_ = tmp_.path() / "clone";
  }
  template <typename T>
  T run(async::awaitable<T> body) {
    return async::test::run(rt_, std::move(body));
  }
  korvel::testing::TempDir tmp_;
  fs::path clone_;
  async::Runtime rt_{2};
};

TEST_F(GitTest, RunGitReportsFailureWithArgsAndStderr) {
  auto ok = run(run_git(clone_, {"rev-parse", "--abbrev-ref", "HEAD"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "main");
  auto bad = run(run_git(clone_, {"checkout", "no-such-branch"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("git [\"checkout\", \"no-such-branch\"] failed: "))
      << bad.error().message();
}

TEST_F(GitTest, CurrentBranchAndDetach) {
  auto b = run(git_current_branch(clone_));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->value_or(""), "main");
  ASSERT_TRUE(run(git_detach_head(clone_)).ok());
  auto d = run(git_current_branch(clone_));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
}

TEST_F(GitTest, CleanModes) {
  struct Case {
    config::CleanMode mode;
    std::vector<std::string> keep;
    bool untracked_left, ignored_left, kept_left;
  };
  const Case cases[] = {
      {config::CleanMode::KeepIgnored, {}, false, true, true},
      {config::CleanMode::Full, {}, false, false, false},
      {config::CleanMode::Allowlist, {"ignored/keep*"}, false, false, true},
  };
  for (const auto& c : cases) {
    write_file(clone_ / "README", "changed\n");
    write_file(clone_ / "untracked.txt", "x");
    write_file(clone_ / "ignored" / "junk", "x");
    write_file(clone_ / "ignored" / "keep.me", "x");
    ASSERT_TRUE(run(clean_worktree(clone_, c.mode, c.keep)).ok());
    std::ifstream in(clone_ / "README");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "hello\n");
    EXPECT_EQ(fs::exists(clone_ / "untracked.txt"), c.untracked_left);
    EXPECT_EQ(fs::exists(clone_ / "ignored" / "junk"), c.ignored_left);
    EXPECT_EQ(fs::exists(clone_ / "ignored" / "keep.me"), c.kept_left);
  }
}

TEST_F(GitTest, AllowlistRejectsOptionLikePatternAfterReset) {
  write_file(clone_ / "README", "changed\n");
  write_file(clone_ / "untracked.txt", "x");
  auto r = run(clean_worktree(clone_, config::CleanMode::Allowlist, {"-x"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "invalid keep_paths glob: \"-x\"");
  EXPECT_TRUE(fs::exists(clone_ / "untracked.txt"));
  auto args = allowlist_clean_args({"A", "B"});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"clean", "-fdx", "-e", "A", "-e", "B"}));
}

TEST_F(GitTest, SalvageNothingToKeep) {
  auto r = run(salvage_worktree(clone_, salvage_target(util::Uuid::new_v4(), "x")));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(GitTest, SalvageDetachedHeadWithRejectedPush) {
  auto holder = util::Uuid::new_v4();
  ASSERT_TRUE(run(git_detach_head(clone_)).ok());
  write_file(clone_ / "work.txt", "unfinished");
  // A pre-receive hook on origin rejects every push.
  write_file(tmp_.path() / "origin.git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  fs::permissions(tmp_.path() / "origin.git" / "hooks" / "pre-receive", fs::perms::owner_all);
  auto r =
      run(salvage_worktree(clone_, salvage_target(holder, "aborted run " + holder.to_string())));
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(r->has_value());
  auto branch = run(git_current_branch(clone_));
  EXPECT_EQ(branch->value_or(""), "korvel/salvage/" + holder.to_string());
  auto msg = run(run_git(clone_, {"log", "-1", "--format=%s"}));
  EXPECT_EQ(*msg, "wip(korvel): salvaged working state from aborted run " + holder.to_string());
  EXPECT_FALSE(
      run(git_ref_exists(tmp_.path() / "origin.git", "refs/heads/" + salvage_branch_name(holder))));
}

TEST_F(GitTest, SalvageOnBranchPushesToSameBranch) {
  write_file(clone_ / "work.txt", "unfinished");
  auto r = run(salvage_worktree(clone_, salvage_target(util::Uuid::new_v4(), "label", "main")));
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto origin_tip = run(run_git(tmp_.path() / "origin.git", {"rev-parse", "main"}));
  EXPECT_EQ(*origin_tip, r->value_or(""));
}

TEST_F(GitTest, WorktreeAddListRemove) {
  auto wt = tmp_.path() / "pool" / "wt-1";
  ASSERT_TRUE(run(git_worktree_add(clone_, wt)).ok());
  EXPECT_TRUE(is_git_checkout(wt));
  auto map = run(worktree_branch_map(clone_));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 1u);  // the detached desk is not listed
  EXPECT_EQ(fs::canonical(map->at("main")), fs::canonical(clone_));
  ASSERT_TRUE(run(git_worktree_remove(clone_, wt, true)).ok());
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(run(git_worktree_prune(clone_)).ok());
}

// A desk's files go only into the clone it is a worktree of: whatever an agent
// did to the desk's ".git", the check reads what git itself would and refuses
// anything that does not lead back to the clone.
TEST_F(GitTest, OnlyAWorktreeTheCloneKnowsPassesTheCheck) {
  const fs::path other = tmp_.path() / "other";
  ASSERT_TRUE(korvel::testing::make_repo(other).ok());
  const fs::path other_wt = tmp_.path() / "other-wt";
  ASSERT_TRUE(run(git_worktree_add(other, other_wt)).ok());
  struct Case {
    const char* what;
    std::function<void(const fs::path& desk)> change;
    bool passes;
    bool links = false;
  };
  const Case cases[] = {
      {"a worktree as git made it", [](const fs::path&) {}, true},
      {"its .git removed", [](const fs::path& d) { fs::remove(d / ".git"); }, false},
      {"its .git a clone of its own",
       [](const fs::path& d) {
         fs::remove(d / ".git");
         git_ok(d, {"init", "-q"});
       },
       false},
      {"its .git naming another repository",
       [&](const fs::path& d) { write_file(d / ".git", "gitdir: " + (other / ".git").string()); },
       false},
      {"its .git naming another clone's worktree",
       [&](const fs::path& d) {
         // Rewritten, not copied over: mingw's copy_file refuses to overwrite.
         write_file(d / ".git", korvel::testing::read_file(other_wt / ".git"));
       },
       false},
      {"its .git naming an unknown worktree of the clone",
       [&](const fs::path& d) {
         write_file(d / ".git", "gitdir: " + (clone_ / ".git" / "worktrees" / "nope").string());
       },
       false},
      {"moved away and a link left in its place",
       [&](const fs::path& d) {
         fs::rename(d, tmp_.path() / "moved");
         fs::create_directory_symlink(tmp_.path() / "moved", d);
       },
       false, true},
  };
  EXPECT_FALSE(check_worktree_of(clone_, clone_).ok()) << "the clone itself is no worktree";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link case comes last: every case before it has run.
    if (c.links) KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSymlinks);
    const fs::path desk = tmp_.path() / "pool" / "wt-1";
    ASSERT_TRUE(run(git_worktree_add(clone_, desk)).ok());
    c.change(desk);
    auto checked = check_worktree_of(clone_, desk);
    EXPECT_EQ(checked.ok(), c.passes) << (checked.ok() ? "" : checked.error().full());
    if (checked.ok()) {
      EXPECT_EQ(checked->git_dir.parent_path(), fs::canonical(clone_ / ".git" / "worktrees"));
      // git run through the checked desk sees the clone's branches.
      EXPECT_TRUE(run(git_ref_exists(*checked, "refs/remotes/origin/main")));
    }
    std::error_code ec;
    fs::remove_all(tmp_.path() / "pool", ec);
    fs::remove_all(tmp_.path() / "moved", ec);
    ASSERT_TRUE(run(git_worktree_prune(clone_)).ok());
  }
}

// A folder that lost its ".git" inside a repository of the user's (a home
// folder kept in git, with its own origin): git run there finds no
// repository, and a salvage commits and pushes nothing anywhere.
TEST_F(GitTest, GitNeverClimbsOutOfItsFolder) {
  const fs::path home = tmp_.path() / "home";
  ASSERT_TRUE(korvel::testing::make_repo(home, {{"notes", "mine\n"}}).ok());
  const fs::path home_origin = tmp_.path() / "home-origin.git";
  ASSERT_TRUE(korvel::testing::make_bare_origin(home, home_origin).ok());
  git_ok(home, {"config", "user.email", "me@home"});
  git_ok(home, {"config", "user.name", "me"});
  const std::string home_head = git_ok(home, {"rev-parse", "HEAD"});
  const fs::path desk = home / "data" / "wt-1";
  write_file(desk / "work.txt", "the agent's work\n");
  write_file(home / "notes", "an edit of the user's\n");

  EXPECT_FALSE(run(run_git(desk, {"status", "--porcelain"})).ok());
  auto salvaged = run(salvage_worktree(desk, salvage_target(util::Uuid::new_v4(), "run x")));
  EXPECT_FALSE(salvaged.ok());
  EXPECT_EQ(git_ok(home, {"rev-parse", "HEAD"}), home_head);
  EXPECT_EQ(git_ok(home_origin, {"rev-parse", "main"}), home_head);
  EXPECT_EQ(git_ok(home, {"for-each-ref", "--format=%(refname)", "refs/heads"}), "refs/heads/main");
}

// The product's own commits never fail for want of an identity, and never
// hide the one the repository has (the tests run with a global configuration
// that names none and forbids guessing one).
TEST_F(GitTest, OwnCommitsCarryAnIdentityOnlyWhereTheRepositoryHasNone) {
  struct Case {
    const char* what;
    bool repository_identity;
    const char* author;
  };
  const Case cases[] = {
      {"the clone's own identity", true, "t <t@t>"},
      {"no identity anywhere", false, "korvel <korvel@localhost>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.repository_identity) {
      git_ok(clone_, {"config", "--unset", "user.name"});
      git_ok(clone_, {"config", "--unset", "user.email"});
    }
    write_file(clone_ / "work.txt", c.what);
    auto r = run(salvage_worktree(clone_, salvage_target(util::Uuid::new_v4(), "label", "main")));
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(git_ok(clone_, {"log", "-1", "--format=%an <%ae>"}), c.author);
    EXPECT_EQ(git_ok(clone_, {"log", "-1", "--format=%cn <%ce>"}), c.author);
    EXPECT_EQ(git_ok(tmp_.path() / "origin.git", {"rev-parse", "main"}), **r);
  }
}

TEST(WorktreeListParse, SkipsBranchBeforeWorktreeAndStripsPrefix) {
  auto m = parse_worktree_list(
      "branch refs/heads/x\nworktree /a\nHEAD abc\nbranch refs/heads/main\n\nworktree "
      "/b\ndetached\n\nworktree /c\nbranch odd\n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"main", "/a"}, {"odd", "/c"}}));
}

TEST(LockFileFormat, WritesAndReads) {
  using namespace std::string_view_literals;
  LockFile lock{LockKind::Run, *util::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                std::nullopt, std::nullopt};
  EXPECT_EQ(write_lock_file(lock),
            "{\n  \"kind\": \"run\",\n  \"holder_id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\n"
            "  \"branch\": null,\n  \"acquired_at\": null\n}");
  auto back = read_lock_file(write_lock_file(lock));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, lock);
  auto off = read_lock_file(
      R"({"kind":"session","holder_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","acquired_at":"2026-01-01T02:00:00+02:00","note":1})");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(util::format_rfc3339(*off->acquired_at), "2026-01-01T00:00:00Z");
  const std::string_view bad_files[] = {
      "{}", R"({"kind":"desk","holder_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
      R"({"kind":"run","holder_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}{})",
      R"({"kind":"run","kind":"run","holder_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
      R"({"kind":"run","holder_id":"nope"})",
      // A NUL byte ends the text for some readers, which then take what
      // follows for trailing white space or a second document.
      "{\"kind\":\"run\",\"holder_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"}\0{}"sv,
      "{\"kind\":\"run\"\0,\"holder_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"}"sv,
      R"({"kind":{"run":null},"holder_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
      R"(["run","6ba7b810-9dad-11d1-80b4-00c04fd430c8",null,null])"};
  for (std::string_view bad : bad_files) {
    EXPECT_FALSE(read_lock_file(bad).ok()) << bad;
  }
  EXPECT_EQ(desk_path("/p", 3), fs::path("/p/wt-3"));
  EXPECT_EQ(lock_file_path("/p", 3), fs::path("/p/locks/wt-3.lock.json"));
  EXPECT_EQ(parse_desk_number("12"), 12u);
  EXPECT_FALSE(parse_desk_number("012").has_value());
  EXPECT_FALSE(parse_desk_number("two").has_value());
  EXPECT_FALSE(parse_desk_number("99999999999999999999").has_value());
}

TEST(WorkBranchRule, RefusesUnsafeNames) {
  for (std::string_view bad : {"", "-x", "+x:refs/heads/main", "a b", "a\tb", "a:b"}) {
    auto r = validate_work_branch(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid work branch name: \""));
  }
  EXPECT_TRUE(validate_work_branch("feature/x-1").ok());
  EXPECT_TRUE(validate_work_branch("café").ok());
}

// The in-process branch check runs no git (the pool saves a process per lease,
// and needs no working directory for it): it must refuse what git refuses.
TEST_F(GitTest, BranchRefFormatAgreesWithGit) {
  for (std::string name :
       {"HEAD", "a..b",  "a/.b",    ".a",    "a.lock", "a/b.lock/c",  "a/",
        "/a",   "a//b",  "a.",      "a@{b",  "@{-1}",  "a~b",         "a^b",
        "a?b",  "a*b",   "a[b",     "a\\b",  "a b",    "feature/x-1", "caf\u00e9",
        "a@b",  "x/y.z", "a.lockx", "a/./b", "HEAD/x", "x/HEAD"}) {
    auto git = run(run_git(clone_, {"check-ref-format", "--branch", name}));
    EXPECT_EQ(check_branch_ref_format(name).ok(), git.ok()) << name;
  }
  // Stricter than git on purpose: "@" would name the head itself.
  EXPECT_FALSE(check_branch_ref_format("@").ok());
}

TEST(RepoUrl, SupportedSchemes) {
  EXPECT_TRUE(is_supported_repo_url("HTTPS://example.com/r.git"));
  EXPECT_TRUE(is_supported_repo_url("git@host:r.git"));
  EXPECT_FALSE(is_supported_repo_url(" https://example.com/r.git"));
  EXPECT_FALSE(is_supported_repo_url("file:///tmp/r"));
  EXPECT_FALSE(is_supported_repo_url("/tmp/r"));
  EXPECT_FALSE(is_supported_repo_url("-u"));
}

TEST_F(GitTest, SetupCommandOutcomes) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  EXPECT_TRUE(run(run_setup_command(clone_, "echo fine")).ok());
  auto r = run(run_setup_command(clone_, "echo oops >&2; exit 1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "setup_command `echo oops >&2; exit 1` exited exit code: 1: oops");
}

// A daemon killed while the command runs leaves the next one the record to
// end the command's group by; so the command must not begin before the
// record names that group. What the command reads on its input is nothing,
// as before.
TEST_F(GitTest, SetupCommandBeginsOnlyOnceItsRecordNamesItsGroup) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kPosixShell);
  const fs::path record = tmp_.path() / "wt-0.setup.json";
  const fs::path seen = tmp_.path() / "seen";
  // The record is read first, by the shell itself, so the look comes as soon
  // after the command's start as it can.
  const std::string command = "IFS= read -r r < '" + record.string() + "'; echo \"$r\" > '" +
                              seen.string() +
                              "'; read -r stat < /proc/$$/stat; set -- $stat; echo \"$$ $5\" >> '" +
                              seen.string() + "'; cat >> '" + seen.string() + "'";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(run(run_setup_command(clone_, command, record)).ok());
    std::istringstream lines(korvel::testing::read_file(seen));
    std::string recorded_pid, ticks, pid, pgid, rest;
    lines >> recorded_pid >> ticks >> pid >> pgid;
    EXPECT_EQ(recorded_pid, pid);
    EXPECT_EQ(pid, pgid);
    EXPECT_NE(ticks, "0");
    EXPECT_FALSE(lines >> rest) << "the command read " << rest;
    EXPECT_FALSE(fs::exists(record));
  }
}

}  // namespace git_test
}  // namespace korvel::workspace
