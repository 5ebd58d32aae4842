// The pool's and the chat worktree's first promise: whatever a run or a chat
// session left (commits and uncommitted files) survives, as a ref of the
// canonical clone or in a quarantine folder. Each case walks one way in which
// work used to be lost, on real repositories.
#include <gtest/gtest.h>

#include <functional>

#include "util/log.h"
#include "workspace/chat_cwd.h"
#include "workspace/chat_worktree.h"
#include "workspace/layout.h"
#include "workspace/pool_test_support.h"
#include "workspace/quarantine.h"

namespace korvel::workspace {
namespace {
namespace work_kept_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::read_text;
using test::write_file;

struct Kept {
  std::vector<std::string> commits;                        // must stay reachable from a ref
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<std::string> quarantine_roots;               // where moved folders may lie
};

class WorkKeptTest;
struct Case {
  const char* name;
  std::function<void(WorkKeptTest&, Kept&)> walk;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WorkKeptTest : public test::PoolFixture, public ::testing::WithParamInterface<Case> {
 public:
  using PoolFixture::canonical;
  using PoolFixture::lease_now;
  using PoolFixture::origin;
  using PoolFixture::pool_dir;
  using PoolFixture::run;
  using PoolFixture::settle;
  using PoolFixture::start;

  WorkKeptTest() {
    // Origin gains "feature", which the runs below check out.
    auto scratch = tmp_.path() / "scratch";
    git_ok(tmp_.path(), {"clone", "-q", origin().string(), scratch.string()});
    git_ok(scratch, {"checkout", "-q", "-b", "feature"});
    EXPECT_TRUE(korvel::testing::commit_files(scratch, {{"feature.txt", "f\n"}}, "feature").ok());
    git_ok(scratch, {"push", "-q", "origin", "feature"});
    git_ok(canonical(), {"fetch", "-q", "origin"});
    // Runs and chats leave the canonical clone's branch free.
    git_ok(canonical(), {"checkout", "-q", "--detach"});
  }

  fs::path scratch() const { return tmp_.path() / "scratch"; }
  fs::path runner_dir() const { return tmp_.path() / "data" / "runners" / "r"; }
  fs::path chat_path() const { return chat_worktree_root(runner_dir()); }
  ChatRunner chat_runner() const {
    return ChatRunner{runner_id_, runner_dir(), tmp_.path() / "unused", std::string("repo"),
                      test::ownerless_pool(canonical(), tmp_.path() / "pool")};
  }
  void resolve_chat(const util::Uuid& session) {
    auto r = run(resolve_chat_cwd(chat_runner(), session, std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error().full();
    session_ = session;
  }
  // The session resolved last ends.
  void persist_chat() {
    const ConfigPutBack nothing_to_put_back = [] { return test::no_config_put_back(); };
    auto r = run(persist_chat_session(nothing_to_put_back, canonical(), chat_path(),
                                      chat_session_branch_name(runner_id_, session_),
                                      std::string(kChatPersistMessage)));
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->salvage.ok()) << r->salvage.error().full();
  }
  util::Uuid session_;
  // Origin's "feature" moves on from another clone.
  void advance_origin_feature(const std::string& file) {
    git_ok(scratch(), {"pull", "-q", "--ff-only", "origin", "feature"});
    EXPECT_TRUE(korvel::testing::commit_files(scratch(), {{file, "theirs\n"}}, "theirs").ok());
    git_ok(scratch(), {"push", "-q", "origin", "feature"});
  }
  void refuse_pushes(bool refuse) {
    auto hook = origin() / "hooks" / "pre-receive";
    if (!refuse) {
      fs::remove(hook);
      return;
    }
    write_file(hook, "#!/bin/sh\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
  }
  std::string commit_in(const fs::path& dir, const std::string& file, const std::string& text) {
    auto id = korvel::testing::commit_files(dir, {{file, text}}, "work on " + file);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().full());
    return id.ok() ? *id : "";
  }

  // Every ref of the canonical clone (branches of every worktree, tags,
  // remote branches).
  std::vector<std::string> refs() {
    std::vector<std::string> out;
    std::string listed = git_ok(canonical(), {"for-each-ref", "--format=%(refname)"});
    std::size_t start = 0;
    while (start < listed.size()) {
      auto end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      out.push_back(listed.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  bool held_by_a_ref(const std::string& commit) {
    return !git_ok(canonical(), {"for-each-ref", "--contains", commit}).empty();
  }
  bool file_in_a_ref(const std::string& rel, const std::string& text) {
    for (const auto& ref : refs()) {
      auto shown = korvel::testing::git_sync(canonical(), {"show", ref + ":" + rel});
      if (shown.ok() && *shown + "\n" == text) return true;
    }
    return false;
  }
  bool file_in_quarantine(const std::vector<std::string>& roots, const std::string& rel,
                          const std::string& text) {
    for (const auto& root : roots) {
      std::error_code ec;
      for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::exists(it->path() / rel) && read_text(it->path() / rel) == text) return true;
      }
    }
    return false;
  }

  util::Uuid runner_id_ = *util::Uuid::parse("11111111-2222-4333-8444-555555555555");
};

// 1. A run commits on a detached head and leaves nothing uncommitted; the next
// lease moves the desk's head elsewhere.
void detached_commit_clean_tree(WorkKeptTest& t, Kept& kept) {
  auto pool = t.start();
  WorktreeLease lease = t.lease_now(pool, util::Uuid::new_v4());
  kept.commits.push_back(t.commit_in(lease.path(), "detached.txt", "mine\n"));
  lease.clear_salvage();  // the run completed
  lease.release();
  WorktreeLease next = t.lease_now(pool, util::Uuid::new_v4(), std::string("feature"));
  next.clear_salvage();
}

// 2. A local branch that diverged from origin's is reset: it held a finished
// run's unpushed commit and a salvage commit whose push was refused.
void diverged_branch_reset(WorkKeptTest& t, Kept& kept) {
  auto pool = t.start();
  t.refuse_pushes(true);
  WorktreeLease lease = t.lease_now(pool, util::Uuid::new_v4(), std::string("feature"));
  kept.commits.push_back(t.commit_in(lease.path(), "unpushed.txt", "local\n"));
  write_file(lease.path() / "wip.txt", "uncommitted\n");
  kept.files.push_back({"wip.txt", "uncommitted\n"});
  lease.release();  // salvaged onto "feature"; the push is refused
  t.settle(pool);
  t.refuse_pushes(false);
  t.advance_origin_feature("theirs.txt");
  WorktreeLease next = t.lease_now(pool, util::Uuid::new_v4(), std::string("feature"));
  EXPECT_EQ(read_text(next.path() / "theirs.txt"), "theirs\n");  // reset to origin all the same
  next.clear_salvage();
}

// 3a. An agent removed the desk's ".git" link; the desk comes back.
void git_link_removed_before_return(WorkKeptTest& t, Kept& kept) {
  auto pool = t.start();
  WorktreeLease lease = t.lease_now(pool, util::Uuid::new_v4());
  write_file(lease.path() / "notes" / "plan.txt", "plan\n");
  fs::remove(lease.path() / ".git");
  kept.files.push_back({"notes/plan.txt", "plan\n"});
  kept.files.push_back({"README", "hello\n"});
  kept.quarantine_roots.push_back(pool_quarantine_dir(t.pool_dir()).string());
  lease.release();
  PoolSnapshot s = t.settle(pool);
  EXPECT_EQ(s.live, 0u);
  EXPECT_FALSE(fs::exists(desk_path(t.pool_dir(), 1)));
  // git forgot the worktree, and the pool goes on with a new desk.
  EXPECT_EQ(git_ok(t.canonical(), {"worktree", "list"}).find("wt-1"), std::string::npos);
  EXPECT_EQ(t.lease_now(pool, util::Uuid::new_v4()).desk_id(), 2u);
}

// 3b. The same, found at start-up.
void git_link_removed_before_startup(WorkKeptTest& t, Kept& kept) {
  fs::path desk = desk_path(t.pool_dir(), 1);
  ASSERT_TRUE(t.run(git_worktree_add(t.canonical(), desk)).ok());
  write_file(desk / "plan.txt", "plan\n");
  fs::remove(desk / ".git");
  kept.files.push_back({"plan.txt", "plan\n"});
  kept.quarantine_roots.push_back(pool_quarantine_dir(t.pool_dir()).string());
  auto pool = t.start();
  EXPECT_EQ(t.settle(pool).live, 0u);
  EXPECT_FALSE(fs::exists(desk));
}

// 3c. The chat worktree lost its ".git" link between sessions.
void chat_git_link_removed(WorkKeptTest& t, Kept& kept) {
  t.resolve_chat(util::Uuid::new_v4());
  write_file(t.chat_path() / "draft.txt", "draft\n");
  fs::remove(t.chat_path() / ".git");
  kept.files.push_back({"draft.txt", "draft\n"});
  kept.quarantine_roots.push_back(
      (t.chat_path().parent_path() / "chat-worktree.quarantine").string());
  t.resolve_chat(util::Uuid::new_v4());
  EXPECT_TRUE(is_linked_worktree(t.chat_path()));
}

// 4. A chat session resumes after a persist whose push failed.
void chat_resume_after_failed_push(WorkKeptTest& t, Kept& kept) {
  auto session = util::Uuid::new_v4();
  t.resolve_chat(session);
  write_file(t.chat_path() / "first.txt", "pushed\n");
  t.persist_chat();  // reaches origin
  t.refuse_pushes(true);
  write_file(t.chat_path() / "second.txt", "local only\n");
  t.persist_chat();  // kept locally
  kept.commits.push_back(git_ok(t.chat_path(), {"rev-parse", "HEAD"}));
  t.refuse_pushes(false);
  t.resolve_chat(session);
  EXPECT_EQ(git_ok(t.chat_path(), {"rev-parse", "HEAD"}), kept.commits.back());
}

// 5. A chat persists on a detached head while "korvel/chat-recovered" exists.
void chat_recovered_branch_taken(WorkKeptTest& t, Kept& kept) {
  ASSERT_TRUE(t.run(prepare_chat_worktree(t.canonical(), t.chat_path())).ok());
  git_ok(t.canonical(), {"branch", std::string(kChatRecoveredBranch), "origin/feature"});
  write_file(t.chat_path() / "recovered.txt", "detached work\n");
  t.persist_chat();
  std::string branch = git_ok(t.chat_path(), {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(branch, std::string(kChatRecoveredBranch) + "-2");
  EXPECT_EQ(git_ok(t.origin(), {"rev-parse", branch}),
            git_ok(t.chat_path(), {"rev-parse", "HEAD"}));
  kept.commits.push_back(git_ok(t.chat_path(), {"rev-parse", "HEAD"}));
  t.resolve_chat(util::Uuid::new_v4());  // the next session moves the head
}

// 6. A salvage made its branch and then failed; start-up tries again.
void half_failed_salvage_retried(WorkKeptTest& t, Kept& kept) {
  auto holder = util::Uuid::new_v4();
  fs::path desk = desk_path(t.pool_dir(), 1);
  ASSERT_TRUE(t.run(git_worktree_add(t.canonical(), desk)).ok());
  write_file(desk / "wip.txt", "half salvaged\n");
  // What the failed salvage left: its branch made at the head, the head
  // detached again, the lock file kept.
  git_ok(desk, {"branch", salvage_branch_name(holder)});
  fs::create_directories(t.pool_dir() / "locks");
  ASSERT_TRUE(
      store_lock_file(lock_file_path(t.pool_dir(), 1), LockFile{LockKind::Run, holder, {}, {}})
          .ok());
  kept.files.push_back({"wip.txt", "half salvaged\n"});
  util::log::CaptureSink logs;
  auto pool = t.start();
  EXPECT_EQ(t.settle(pool).live, 1u);  // adopted, not set aside again
  EXPECT_FALSE(logs.contains("set aside"));
  EXPECT_EQ(git_ok(t.canonical(), {"show", salvage_branch_name(holder) + ":wip.txt"}),
            "half salvaged");
}

// 6b. The same branch name taken by other work: the salvage gets a name of its own.
void salvage_branch_taken_by_other_work(WorkKeptTest& t, Kept& kept) {
  auto holder = util::Uuid::new_v4();
  fs::path desk = desk_path(t.pool_dir(), 1);
  ASSERT_TRUE(t.run(git_worktree_add(t.canonical(), desk)).ok());
  git_ok(t.canonical(), {"branch", salvage_branch_name(holder), "origin/feature"});
  kept.commits.push_back(git_ok(t.canonical(), {"rev-parse", "origin/feature"}));
  write_file(desk / "wip.txt", "other\n");
  fs::create_directories(t.pool_dir() / "locks");
  ASSERT_TRUE(
      store_lock_file(lock_file_path(t.pool_dir(), 1), LockFile{LockKind::Run, holder, {}, {}})
          .ok());
  kept.files.push_back({"wip.txt", "other\n"});
  auto pool = t.start();
  EXPECT_EQ(t.settle(pool).live, 1u);
  EXPECT_EQ(git_ok(t.canonical(), {"show", salvage_branch_name(holder) + "-2:wip.txt"}), "other");
}

TEST_P(WorkKeptTest, NothingIsLost) {
  Kept kept;
  GetParam().walk(*this, kept);
  if (HasFatalFailure()) return;
  for (const auto& commit : kept.commits) {
    EXPECT_TRUE(held_by_a_ref(commit)) << "commit " << commit << " is held by no ref";
  }
  for (const auto& [rel, text] : kept.files) {
    EXPECT_TRUE(file_in_a_ref(rel, text) || file_in_quarantine(kept.quarantine_roots, rel, text))
        << rel << " is in no ref and in no quarantine folder";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WorkKeptTest,
    ::testing::Values(Case{"DetachedCommitCleanTree", detached_commit_clean_tree},
                      Case{"DivergedBranchReset", diverged_branch_reset},
                      Case{"GitLinkRemovedBeforeReturn", git_link_removed_before_return},
                      Case{"GitLinkRemovedBeforeStartup", git_link_removed_before_startup},
                      Case{"ChatGitLinkRemoved", chat_git_link_removed},
                      Case{"ChatResumeAfterFailedPush", chat_resume_after_failed_push},
                      Case{"ChatRecoveredBranchTaken", chat_recovered_branch_taken},
                      Case{"HalfFailedSalvageRetried", half_failed_salvage_retried},
                      Case{"SalvageBranchTakenByOtherWork", salvage_branch_taken_by_other_work}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace work_kept_t
}  // namespace
}  // namespace korvel::workspace
