#include "workspace/chat_worktree.h"

#include <gtest/gtest.h>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/chat_cwd.h"
#include "workspace/git.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace {
namespace chat_worktree_t {
namespace fs = std::filesystem;
using korvel::testing::commit_files;
using korvel::testing::git_sync;

std::string must(Result<std::string> r) {
  if (!r.ok()) throw std::runtime_error(r.error().full());
  return std::move(r).value();
}

// A bare origin with "main" (its default head), a seed to move origin on with,
// and the work directory's canonical clone, on a branch of its own ("dev") so
// that origin's default branch and the clone's branch differ.
struct ChatRepo {
  korvel::testing::TempDir tmp;
  fs::path seed = tmp / "seed";
  fs::path bare = tmp / "origin.git";
  fs::path canonical = tmp / "canonical";
  fs::path runner_dir = tmp / "data" / "runners" / "r";
  util::Uuid runner_id = *util::Uuid::parse("11111111-2222-4333-8444-555555555555");
  async::Runtime rt{2};

  ChatRepo() {
    must(korvel::testing::make_repo(seed, {{"README", "hello\n"}, {".gitignore", "scratch/\n"}}));
    if (auto s = korvel::testing::make_bare_origin(seed, bare); !s.ok())
      throw std::runtime_error(s.error().full());
    must(git_sync(tmp.path(), {"clone", "-q", bare.string(), canonical.string()}));
    // Commits in the chat worktree are made by the code under test with the
    // repository's own identity.
    must(git_sync(canonical, {"config", "user.email", "chat@korvel.invalid"}));
    must(git_sync(canonical, {"config", "user.name", "Chat"}));
    must(git_sync(canonical, {"checkout", "-q", "-b", "dev"}));
    must(commit_files(canonical, {{"dev.txt", "dev\n"}}, "dev work"));
  }

  fs::path chat_path() const { return chat_worktree_root(runner_dir); }
  ChatRunner runner() const {
    return ChatRunner{runner_id, runner_dir, tmp / "unused", std::string("wd"),
                      test::ownerless_pool(canonical, tmp / "pool")};
  }
  // Origin's main gains a commit the canonical clone has not fetched.
  std::string advance_origin_main(const std::string& file) {
    std::string id = must(commit_files(seed, {{file, file + "\n"}}, "origin moves on"));
    must(git_sync(seed, {"push", "-q"}));
    return id;
  }
  template <typename T>
  T run(async::awaitable<T> body) {
    return async::test::run(rt, std::move(body));
  }
  Result<fs::path> resolve(const util::Uuid& session,
                           std::optional<std::string> requested = std::nullopt) {
    return run(resolve_chat_cwd(runner(), session, std::move(requested)));
  }
  // Session `s` ends, as a chat's close saves it; true when a commit was made.
  Result<bool> persist(const util::Uuid& s, const std::string& message) {
    const ConfigPutBack nothing_to_put_back = [] { return test::no_config_put_back(); };
    auto r = run(persist_chat_session(nothing_to_put_back, canonical, chat_path(),
                                      chat_session_branch_name(runner_id, s), message));
    if (!r.ok()) return Err(std::move(r).error());
    if (!r->salvage.ok()) return Err(Error(r->salvage.error()));
    return r->work.has_value();
  }
  std::string head(const fs::path& dir) { return must(git_sync(dir, {"rev-parse", "HEAD"})); }
  std::string branch(const fs::path& dir) {
    return must(git_sync(dir, {"rev-parse", "--abbrev-ref", "HEAD"}));
  }
};

util::Uuid session(char digit) {
  std::string text = "aaaaaaaa-bbbb-4ccc-8ddd-00000000000";
  text.push_back(digit);
  return *util::Uuid::parse(text);
}

TEST(ChatWorktree, FirstChatStartsFromOriginsDefaultBranch) {
  ChatRepo repo;
  std::string origin_main = repo.advance_origin_main("news");
  auto cwd = repo.resolve(session('1'));
  ASSERT_TRUE(cwd.ok()) << cwd.error().full();
  EXPECT_EQ(*cwd, repo.runner_dir / "chat-worktree");
  EXPECT_TRUE(fs::is_regular_file(*cwd / ".git"));  // a worktree of the canonical clone
  EXPECT_EQ(repo.branch(*cwd),
            "chat/11111111-2222-4333-8444-555555555555/"
            "aaaaaaaa-bbbb-4ccc-8ddd-000000000001");
  // Fetched origin's main, not the clone's "dev" nor its stale local main.
  EXPECT_EQ(repo.head(*cwd), origin_main);
  EXPECT_FALSE(fs::exists(*cwd / "dev.txt"));
  auto listed = repo.run(worktree_branch_map(repo.canonical));
  ASSERT_TRUE(listed.ok());
  // git names the folder in its own spelling (C:/… on Windows).
  EXPECT_EQ(util::path_from_utf8(listed->at(repo.branch(*cwd))).lexically_normal(),
            cwd->lexically_normal());
  // No upstream was written into the configuration the worktrees share.
  EXPECT_FALSE(
      git_sync(repo.canonical, {"config", "--get", "branch." + repo.branch(*cwd) + ".remote"})
          .ok());
  // The canonical clone itself is left alone.
  EXPECT_EQ(repo.branch(repo.canonical), "dev");
}

TEST(ChatWorktree, ReusedAcrossSessionsWithLeftoversSalvaged) {
  ChatRepo repo;
  ASSERT_TRUE(repo.resolve(session('1')).ok());
  fs::path chat = repo.chat_path();
  const std::string s1_branch = repo.branch(chat);
  // An ignored file shows that the worktree is reused, not made again.
  korvel::testing::write_file(chat / "scratch" / "keep", "k\n");

  // Session 1 ends with a change: committed and pushed to its branch.
  korvel::testing::write_file(chat / "one.txt", "1\n");
  auto persisted = repo.persist(session('1'), std::string(kChatPersistMessage));
  ASSERT_TRUE(persisted.ok()) << persisted.error().full();
  EXPECT_TRUE(*persisted);
  std::string s1_tip = repo.head(chat);
  EXPECT_EQ(must(git_sync(repo.bare, {"rev-parse", s1_branch})), s1_tip);
  EXPECT_EQ(must(git_sync(chat, {"log", "-1", "--format=%s"})), kChatPersistMessage);

  // Session 1 resumes: it continues from origin's copy of its branch, even
  // after the local branch was moved away.
  must(git_sync(chat, {"reset", "-q", "--hard", "HEAD~1"}));
  ASSERT_TRUE(repo.resolve(session('1')).ok());
  EXPECT_EQ(repo.head(chat), s1_tip);
  EXPECT_EQ(korvel::testing::read_file(chat / "scratch" / "keep"), "k\n");

  // Session 1 leaves an uncommitted change; session 2 salvages it onto
  // session 1's branch (and pushes it) before starting fresh from origin.
  korvel::testing::write_file(chat / "left.txt", "left\n");
  ASSERT_TRUE(repo.resolve(session('2')).ok());
  EXPECT_EQ(repo.branch(chat), chat_session_branch_name(repo.runner_id, session('2')));
  EXPECT_FALSE(fs::exists(chat / "left.txt"));
  EXPECT_FALSE(fs::exists(chat / "one.txt"));
  EXPECT_EQ(must(git_sync(repo.bare, {"log", "-1", "--format=%s", s1_branch})),
            "wip(korvel): salvaged working state from previous chat session (recovered)");
  EXPECT_EQ(must(git_sync(repo.bare, {"show", s1_branch + ":left.txt"})), "left");
  EXPECT_EQ(korvel::testing::read_file(chat / "scratch" / "keep"), "k\n");
}

TEST(ChatWorktree, RequestedFolderStaysInsideTheWorktree) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSymlinks);
  ChatRepo repo;
  ASSERT_TRUE(repo.resolve(session('1')).ok());
  fs::create_directories(repo.chat_path() / "pkg");
  // A link the previous session committed or left behind, pointing at the clone.
  fs::create_symlink(repo.canonical, repo.chat_path() / "link");
  auto inside = repo.resolve(session('1'), std::string("pkg"));
  ASSERT_TRUE(inside.ok()) << inside.error().full();
  EXPECT_EQ(*inside, repo.chat_path() / "pkg");
  for (const std::string& requested :
       std::vector<std::string>{"link", "link/dev.txt", "../..", repo.canonical.string()}) {
    auto r = repo.resolve(session('1'), requested);
    ASSERT_FALSE(r.ok()) << requested;
    EXPECT_EQ(r.error().message(), "chat cwd is outside runner workspace");
  }
}

TEST(ChatWorktree, WhatIsNoWorktreeOfTheCloneAtTheChatPathIsMovedAside) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSymlinks);
  // A plain folder, a link to another clone, and another clone: each is moved
  // to the quarantine folder beside the chat path with its files, and a
  // worktree of the canonical clone takes its place.
  enum class Kind { Plain, Link, Clone };
  for (Kind kind : {Kind::Plain, Kind::Link, Kind::Clone}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ChatRepo repo;
    fs::path other = repo.tmp / "other";
    if (kind == Kind::Plain) {
      korvel::testing::write_file(repo.chat_path() / "stray", "x\n");
    } else {
      must(git_sync(repo.tmp.path(), {"clone", "-q", repo.bare.string(), other.string()}));
      korvel::testing::write_file(other / "stray", "x\n");
      fs::create_directories(repo.chat_path().parent_path());
      if (kind == Kind::Link) {
        fs::create_symlink(other, repo.chat_path());
      } else {
        fs::rename(other, repo.chat_path());
      }
    }
    auto cwd = repo.resolve(session('1'));
    ASSERT_TRUE(cwd.ok()) << cwd.error().full();
    EXPECT_TRUE(is_linked_worktree(*cwd));
    EXPECT_FALSE(fs::exists(*cwd / "stray"));
    EXPECT_TRUE(fs::exists(*cwd / "README"));
    fs::path quarantine = repo.runner_dir / "chat-worktree.quarantine";
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(quarantine)) moved.push_back(e.path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::exists(moved[0] / "stray"));  // through the moved link, too
    if (kind == Kind::Link) {
      EXPECT_TRUE(fs::is_symlink(moved[0]));
    }
  }
}

TEST(ChatWorktree, BaseFallsBackWhenOriginsDefaultHeadIsUnknown) {
  // Without origin's default head: the canonical clone's branch, else main;
  // with neither origin/main nor main, the session starts at HEAD.
  struct Case {
    const char* name;
    bool detach_canonical;
    bool drop_main;
    const char* expect;  // "dev", "main" or "head"
  };
  const Case cases[] = {
      {"clone's branch", false, false, "dev"},
      {"detached clone", true, false, "main"},
      {"no main anywhere", true, true, "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRepo repo;
    must(git_sync(repo.canonical, {"push", "-q", "origin", "dev"}));
    ASSERT_TRUE(repo.run(prepare_chat_worktree(repo.canonical, repo.chat_path())).ok());
    std::string chat_head = repo.head(repo.chat_path());
    must(git_sync(repo.canonical, {"remote", "set-head", "origin", "--delete"}));
    if (c.detach_canonical) must(git_sync(repo.canonical, {"checkout", "-q", "--detach"}));
    if (c.drop_main) {
      must(git_sync(repo.canonical, {"branch", "-q", "-D", "main"}));
      must(git_sync(repo.canonical, {"update-ref", "-d", "refs/remotes/origin/main"}));
      // Keep the next fetch from bringing origin/main back.
      must(git_sync(repo.bare, {"symbolic-ref", "HEAD", "refs/heads/dev"}));
      must(git_sync(repo.bare, {"branch", "-q", "-D", "main"}));
    }
    auto started = repo.run(
        start_chat_session_branch(repo.canonical, repo.chat_path(), repo.runner_id, session('3')));
    ASSERT_TRUE(started.ok()) << started.error().full();
    std::string expect = std::string(c.expect) == "dev" ? repo.head(repo.canonical)
                         : std::string(c.expect) == "main"
                             ? must(git_sync(repo.bare, {"rev-parse", "main"}))
                             : chat_head;
    EXPECT_EQ(repo.head(repo.chat_path()), expect);
  }
}

TEST(ChatWorktree, PersistCleanDetachedAndUnpushable) {
  ChatRepo repo;
  ASSERT_TRUE(repo.run(prepare_chat_worktree(repo.canonical, repo.chat_path())).ok());
  fs::path chat = repo.chat_path();
  std::string before = repo.head(chat);

  auto clean = repo.persist(session('9'), "m");
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(*clean);
  EXPECT_EQ(repo.head(chat), before);
  EXPECT_EQ(repo.branch(chat), "HEAD");

  // Changes on a detached head go to the recovery branch, on origin too.
  korvel::testing::write_file(chat / "d.txt", "d\n");
  auto detached = repo.persist(session('9'), "detached work");
  ASSERT_TRUE(detached.ok()) << detached.error().full();
  EXPECT_TRUE(*detached);
  EXPECT_EQ(repo.branch(chat), "korvel/chat-recovered");
  EXPECT_EQ(must(git_sync(repo.bare, {"rev-parse", "korvel/chat-recovered"})), repo.head(chat));

  // An origin that cannot be reached keeps the commit locally and says so.
  util::log::CaptureSink logs;
  fs::rename(repo.bare, repo.tmp / "gone.git");
  korvel::testing::write_file(chat / "e.txt", "e\n");
  auto unpushed = repo.persist(session('9'), "kept");
  ASSERT_TRUE(unpushed.ok());
  EXPECT_TRUE(*unpushed);
  EXPECT_EQ(must(git_sync(chat, {"log", "-1", "--format=%s"})), "kept");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::log::Level::kWarn);
  EXPECT_EQ(records[0].target, "korvel::workspace::git");
  EXPECT_EQ(records[0].message, "chat session push failed; commit kept locally");
  EXPECT_EQ(records[0].field("branch"), "korvel/chat-recovered");
  EXPECT_TRUE(records[0].field("error").has_value());
}

// A session's work reaches its branch on a machine where git knows nobody;
// a chat folder an agent unhooked from the clone is committed nowhere.
TEST(ChatWorktree, PersistNeedsNoIdentityAndOnlyTheClonesWorktree) {
  ChatRepo repo;
  must(git_sync(repo.canonical, {"config", "--unset", "user.name"}));
  must(git_sync(repo.canonical, {"config", "--unset", "user.email"}));
  ASSERT_TRUE(repo.resolve(session('4')).ok());
  fs::path chat = repo.chat_path();
  const std::string branch = repo.branch(chat);
  korvel::testing::write_file(chat / "work.txt", "w\n");
  auto saved = repo.persist(session('4'), "saved");
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(must(git_sync(repo.bare, {"rev-parse", branch})), repo.head(chat));
  EXPECT_EQ(must(git_sync(chat, {"log", "-1", "--format=%an <%ae>"})), "korvel <korvel@localhost>");

  const std::string clone_head = repo.head(repo.canonical);
  fs::remove(chat / ".git");
  korvel::testing::write_file(chat / "more.txt", "m\n");
  auto refused = repo.persist(session('4'), "nowhere");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(repo.head(repo.canonical), clone_head);
}

TEST(ChatWorktree, FailuresAreFlattenedForTheSession) {
  ChatRepo repo;
  // A canonical clone that is not a repository cannot hold the chat worktree.
  ChatRunner broken = repo.runner();
  broken.pool = test::ownerless_pool(repo.tmp / "not-a-repo", repo.tmp / "pool");
  fs::create_directories(broken.pool->canonical());
  auto no_worktree = repo.run(resolve_chat_cwd(broken, session('1'), std::nullopt));
  ASSERT_FALSE(no_worktree.ok());
  EXPECT_TRUE(no_worktree.error().message().starts_with(
      "dedicated chat worktree: creating chat worktree at " +
      util::quoted(repo.chat_path().string()) + ": git worktree add "))
      << no_worktree.error().message();
  EXPECT_TRUE(no_worktree.error().causes().empty());

  // Another git command holds the chat worktree's index: checkout -B fails.
  std::string branch = chat_session_branch_name(repo.runner_id, session('1'));
  ASSERT_TRUE(repo.run(prepare_chat_worktree(repo.canonical, repo.chat_path())).ok());
  fs::path git_dir = must(git_sync(repo.chat_path(), {"rev-parse", "--absolute-git-dir"}));
  korvel::testing::write_file(git_dir / "index.lock", "");
  auto held = repo.resolve(session('1'));
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.error().message().starts_with(
      "chat session branch: starting chat session "
      "branch " +
      branch + ": git checkout -B " + branch + " origin/main: git [\"checkout\""))
      << held.error().message();
  EXPECT_TRUE(held.error().causes().empty());
}

TEST(ChatWorktree, RemovedWithTheRunner) {
  ChatRepo repo;
  ASSERT_TRUE(repo.resolve(session('1')).ok());
  repo.run(remove_chat_worktree(repo.canonical, repo.chat_path()));
  EXPECT_FALSE(fs::exists(repo.chat_path()));
  auto listed = repo.run(worktree_branch_map(repo.canonical));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->count(chat_session_branch_name(repo.runner_id, session('1'))), 0u);
  // The next chat makes it again; removing a missing one does nothing.
  ASSERT_TRUE(repo.resolve(session('2')).ok());
  EXPECT_TRUE(is_git_checkout(repo.chat_path()));
  fs::path other = repo.tmp / "never-made";
  repo.run(remove_chat_worktree(repo.canonical, other));
  EXPECT_FALSE(fs::exists(other));
}

TEST(ChatWorktree, RemovalKeepsUncommittedWorkInARefOrInTheQuarantine) {
  struct Case {
    const char* what;
    bool break_checkout;  // the agent removed the worktree's .git link
  };
  for (const Case c : {Case{"a checkout: the work goes into a ref", false},
                       Case{"no checkout: the folder goes into the quarantine", true}}) {
    SCOPED_TRACE(c.what);
    ChatRepo repo;
    ASSERT_TRUE(repo.resolve(session('1')).ok());
    korvel::testing::write_file(repo.chat_path() / "left.txt", "mid-turn\n");
    if (c.break_checkout) fs::remove(repo.chat_path() / ".git");
    fs::path quarantine = repo.tmp / "data" / "runners" / "r.chat-quarantine";
    repo.run(remove_chat_worktree(repo.canonical, repo.chat_path(), quarantine));
    EXPECT_FALSE(fs::exists(repo.chat_path()));
    std::string holding =
        must(git_sync(repo.canonical, {"log", "--all", "--format=%H", "--", "left.txt"}));
    std::vector<fs::path> moved;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(quarantine, ec)) moved.push_back(e.path());
    if (c.break_checkout) {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(korvel::testing::read_file(moved[0] / "left.txt"), "mid-turn\n");
    } else {
      EXPECT_FALSE(util::trim(holding).empty());
      EXPECT_TRUE(moved.empty());
    }
  }
}

}  // namespace chat_worktree_t
}  // namespace
}  // namespace korvel::workspace
