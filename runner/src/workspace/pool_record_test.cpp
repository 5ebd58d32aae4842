#include "workspace/pool_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "testing/support/child_role.h"
#include "testing/support/program_start.h"
#include "util/log.h"
#include "workspace/chat_cwd.h"
#include "workspace/chat_hold.h"
#include "workspace/pool_test_support.h"
#include "workspace/quarantine.h"

namespace korvel::workspace {
namespace {
namespace pool_record_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::joined;
using test::read_text;
using test::write_file;

// The work directory of a child's pool: the clone `path`.
config::WorkdirConfig child_workdir(const std::string& path) {
  config::WorkdirConfig workdir;
  workdir.name = "repo";
  workdir.path = path;
  workdir.pool_size = 2;
  return workdir;
}

// A daemon's pool in a process of its own: starts the pool of the clone
// args[0] under the worktrees root args[1], leases a desk for the branch
// args[2], writes the desk's path into args[3] and waits to be killed.
int lease_and_wait(const std::vector<std::string>& args) {
  const config::WorkdirConfig workdir = child_workdir(args.at(0));
  async::Runtime rt{2};
  auto body = [&]() -> async::awaitable<LeaseResult> {
    WorktreePool pool = co_await start_worktree_pool(workdir, args.at(1));
    LeaseRequest request;
    request.holder_id = util::Uuid::new_v4();
    request.branch = args.at(2);
    co_return co_await pool.lease(std::move(request));
  };
  auto lease = rt.block_on(body());
  if (!lease.ok()) {
    std::fprintf(stderr, "lease refused: %s\n", lease.error().text().c_str());
    return 2;
  }
  const fs::path written = fs::path(args.at(3)).concat(".part");
  write_file(written, lease.lease().path().string());
  fs::rename(written, args.at(3));
  for (;;) ::pause();
}

// A daemon's pool in a process of its own whose runner chats: starts the pool
// of the clone args[0] under the worktrees root args[1], resolves the chat
// worktree of a runner whose folder is args[2] for a chat session, writes
// the chat worktree's path into args[3] and waits to be killed.
int chat_and_wait(const std::vector<std::string>& args) {
  const config::WorkdirConfig workdir = child_workdir(args.at(0));
  async::Runtime rt{2};
  auto body = [&]() -> async::awaitable<Result<fs::path>> {
    WorktreePool pool = co_await start_worktree_pool(workdir, args.at(1));
    ChatRunner runner{util::Uuid::new_v4(), args.at(2), fs::path(args.at(2)) / "unused",
                      std::string("repo"), pool};
    co_return co_await resolve_chat_cwd(runner, util::Uuid::new_v4(), std::nullopt);
  };
  auto chat = rt.block_on(body());
  if (!chat.ok()) {
    std::fprintf(stderr, "chat refused: %s\n", chat.error().full().c_str());
    return 2;
  }
  const fs::path written = fs::path(args.at(3)).concat(".part");
  write_file(written, chat->string());
  fs::rename(written, args.at(3));
  for (;;) ::pause();
}

const bool kRoles = korvel::testing::register_child_role("lease-and-wait", lease_and_wait) &&
                    korvel::testing::register_child_role("chat-and-wait", chat_and_wait);

class PoolRecordTest : public test::AgentRepoPoolFixture {
 protected:
  fs::path alternates() const { return shared() / "objects" / "info" / "alternates"; }

  fs::path git_dir(const fs::path& desk) {
    return fs::path(git(desk, {"rev-parse", "--absolute-git-dir"}));
  }
  // Starts this test binary in child role `role` with `args`, whose last is
  // the file the child writes its folder's path into once it has one; that
  // path (empty when the child ended first) and the child's pid.
  std::pair<fs::path, pid_t> start_child(const std::string& role,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string()};
    for (auto& a : korvel::testing::child_role_args(role, args)) argv.push_back(a);
    const fs::path ready = args.back();
    const pid_t child = korvel::testing::start_program(
        {.argv = argv, .stdout_file = tmp_.path() / "child.out", .stderr_file = child_err()});
    for (int i = 0; i < 12000 && !fs::exists(ready); ++i) {
      if (!korvel::testing::process_runs(child)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {fs::exists(ready) ? fs::path(read_text(ready)) : fs::path(), child};
  }
  fs::path child_err() const { return tmp_.path() / "child.err"; }
  // A child killed as a daemon is by SIGKILL.
  void kill_hard(pid_t child) {
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

// The daemon is killed with SIGKILL while its agent has pointed origin's
// pushes, and the clone's objects, at a repository of its own: after the
// restart the salvage of the lost run and the next run's work go to origin,
// the agent's repository hears nothing, and the user's clone holds none of
// the agent's settings.
TEST_F(PoolRecordTest, ARestartAfterAKillTrustsWhatThePoolRecordedNotWhatTheAgentWrote) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  const auto [desk, child] =
      start_child("lease-and-wait", {canonical().string(), root().string(), "feature",
                                     (tmp_.path() / "desk-path").string()});
  ASSERT_FALSE(desk.empty()) << read_text(child_err());

  // The agent's doing.
  git_ok(desk, {"config", "remote.origin.pushurl", theirs().string()});
  write_file(alternates(), (theirs() / "objects").string() + "\n");
  write_file(desk / "work.txt", "the lost run's work\n");
  kill_hard(child);

  auto pool = start();
  settle(pool);
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  EXPECT_FALSE(fs::exists(alternates()));
  EXPECT_NE(origin_log().find("crash-reaped run"), std::string::npos) << origin_log();

  // The next run on the branch: its history hears what was put back.
  const util::Uuid next = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, next, "feature");
  const std::string notes = joined(lease.pool_notes());
  EXPECT_NE(notes.find("remote.origin.pushurl"), std::string::npos) << notes;
  EXPECT_NE(notes.find("alternates"), std::string::npos) << notes;
  write_file(lease.path() / "more.txt", "the next run's work\n");
  lease.release();
  settle(pool);
  EXPECT_NE(origin_log().find("aborted run " + next.to_string()), std::string::npos)
      << origin_log();

  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(testing::git_sync(theirs(), {"for-each-ref"}).value_or("?"), "");
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  EXPECT_TRUE(fs::exists(pool_record_path(pool_dir())));
}

// The daemon is killed with SIGKILL while a chat holds the pool, after the
// chat's agent pointed origin's pushes at its own repository (no desk was
// ever leased): the restart puts the change back rather than taking it as
// the user's, and lets go of the dead daemon's hold.
TEST_F(PoolRecordTest, AChatHoldAKilledDaemonLeftCountsAtTheRestart) {
  const auto [chat, child] = start_child(
      "chat-and-wait", {canonical().string(), root().string(), (tmp_.path() / "runner").string(),
                        (tmp_.path() / "chat-path").string()});
  ASSERT_FALSE(chat.empty()) << read_text(child_err());

  // The chat agent's doing.
  git_ok(chat, {"config", "remote.origin.pushurl", theirs().string()});
  kill_hard(child);

  auto pool = start();
  const PoolSnapshot snapshot = settle(pool);
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  ASSERT_FALSE(snapshot.config_changes.empty());
  EXPECT_EQ(snapshot.config_changes.back().key, "remote.origin.pushurl");
  EXPECT_EQ(snapshot.config_changes.back().what, ConfigChangeAction::PutBack);
  const util::Uuid next = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, next);
  const std::string notes = joined(lease.pool_notes());
  EXPECT_NE(notes.find("put back"), std::string::npos) << notes;
  EXPECT_NE(notes.find("remote.origin.pushurl"), std::string::npos) << notes;
  write_file(lease.path() / "work.txt", "the next run's work\n");
  lease.release();
  settle(pool);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(testing::git_sync(theirs(), {"for-each-ref"}).value_or("?"), "");
  EXPECT_NE(origin_log().find("aborted run " + next.to_string()), std::string::npos)
      << origin_log();
  // The dead daemon's hold is settled: the user's change is the user's again.
  git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
  WorktreeLease after = lease_now(pool, util::Uuid::new_v4());
  after.clear_salvage();
  after.release();
  settle(pool);
  EXPECT_EQ(clone_key("core.hookspath"), ".husky/_");
}

// An agent that points its desk's "commondir" at a copy of the clone's git
// folder whose origin is its own repository: nothing of the daemon's goes
// there, the desk is set aside with its files, and the branch is free for
// the next run rather than held by a desk nobody holds.
TEST_F(PoolRecordTest, ADeskWhoseCommondirWasRewrittenIsSetAsideAndItsBranchLeasedAgain) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4(), "feature");
  const fs::path desk = lease.path();
  const fs::path copy = tmp_.path() / "copy-of-git";
  fs::copy(shared(), copy, fs::copy_options::recursive);
  git_ok(tmp_.path(), {"config", "--file", (copy / "config").string(), "remote.origin.url",
                       theirs().string()});
  write_file(git_dir(desk) / "commondir", copy.string() + "\n");
  write_file(desk / "work.txt", "written against the copy\n");
  lease.release();
  settle(pool);

  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(testing::git_sync(theirs(), {"for-each-ref"}).value_or("?"), "");
  EXPECT_FALSE(fs::exists(desk));
  const fs::path quarantine = pool_quarantine_dir(pool_dir());
  ASSERT_TRUE(fs::exists(quarantine));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(quarantine)) {
    kept = kept || read_text(entry.path() / "work.txt") == "written against the copy\n";
  }
  EXPECT_TRUE(kept);

  WorktreeLease again = lease_now(pool, util::Uuid::new_v4(), "feature");
  EXPECT_NE(again.path(), desk);
  EXPECT_EQ(testing::git_sync(again.path(), {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("?"),
            "feature");
  again.clear_salvage();
}

// A free desk that still has a branch checked out (nobody's lease will give
// it back) does not keep a run on that branch waiting.
TEST_F(PoolRecordTest, ABranchHeldByAFreeDeskIsFreedForTheNextLease) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4(), "feature");
  const fs::path desk = lease.path();
  lease.clear_salvage();
  lease.release();
  settle(pool);
  git_ok(desk, {"checkout", "-q", "feature"});
  util::log::CaptureSink logs;
  WorktreeLease again = lease_now(pool, util::Uuid::new_v4(), "feature");
  EXPECT_EQ(testing::git_sync(again.path(), {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("?"),
            "feature");
  EXPECT_TRUE(logs.contains("a free desk still held a branch; parked it again"))
      << ::testing::PrintToString(logs.lines());
  again.clear_salvage();
}

// A shared configuration file an agent replaced by a link to a file of its
// own is a regular file again after the return, with what the pool recorded.
TEST_F(PoolRecordTest, ALinkedSharedConfigurationIsARegularFileAgainAfterTheReturn) {
  auto pool = start();
  WorktreeLease lease = lease_now(pool, util::Uuid::new_v4());
  const fs::path theirs_config = tmp_.path() / "their-config";
  fs::rename(shared() / "config", theirs_config);
  fs::create_symlink(theirs_config, shared() / "config");
  git_ok(lease.path(), {"config", "core.hooksPath", tmp_.path().string()});
  util::log::CaptureSink logs;
  lease.clear_salvage();
  lease.release();
  settle(pool);
  EXPECT_EQ(fs::symlink_status(shared() / "config").type(), fs::file_type::regular);
  EXPECT_EQ(clone_key("core.hookspath"), "(unset)");
  EXPECT_NE(clone_key("remote.origin.url"), "(unset)");
  EXPECT_TRUE(logs.contains("the configuration file was a link to"))
      << ::testing::PrintToString(logs.lines());
}

// The user's own edits of the clone's configuration while the daemon runs
// (or is down): one made while no agent of the pool's can work is kept and
// recorded; one made while a desk is leased, or while a chat holds the pool,
// is put back at the next return and told to the next run. Only the
// daemon's own records decide: a chat worktree no chat holds is no agent's,
// and a hold file the chat's agent deleted still counts.
TEST_F(PoolRecordTest, TheUsersOwnChangeIsKeptUnlessADeskWasLeasedWhenItWasMade) {
  enum class Chat {
    None,
    WorktreeOnly,     // the clone has a linked worktree outside the pool that no chat holds
    Holds,            // a chat session holds the pool
    HoldFileDeleted,  // a chat holds it and its agent deleted the hold file
  };
  struct Case {
    const char* when;
    bool leased;       // a desk is out while the user edits
    bool daemon_down;  // the edit is made between two starts of the pool
    Chat chat;
    const char* kept;  // core.hookspath after the next return
    const char* note;  // in the notes the next lease carries (none: nothing taken)
  };
  const Case cases[] = {
      {"while no desk is leased", false, false, Chat::None, ".husky/_", "took a change"},
      {"while a desk is leased", true, false, Chat::None, "(unset)", "put back to"},
      {"while the daemon is down", false, true, Chat::None, ".husky/_", "took a change"},
      {"while a chat worktree no chat holds exists", false, false, Chat::WorktreeOnly, ".husky/_",
       "took a change"},
      // A chat's agent may have made it: put back as under a lease.
      {"while a chat holds the pool", false, false, Chat::Holds, "(unset)", nullptr},
      {"while a chat whose agent deleted its hold file holds the pool", false, false,
       Chat::HoldFileDeleted, "(unset)", nullptr},
      {"while a chat holds the pool and the daemon is down", false, true, Chat::Holds, "(unset)",
       "put back to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    (void)testing::git_sync(canonical(), {"config", "--unset-all", "core.hooksPath"});
    const fs::path chat = tmp_.path() / "runner" / "chat-worktree";
    if (c.chat == Chat::WorktreeOnly)
      git_ok(canonical(), {"worktree", "add", "-q", "--detach", chat.string()});
    std::optional<WorktreePool> pool = start();
    settle(*pool);
    const util::Uuid session = util::Uuid::new_v4();
    if (c.chat == Chat::Holds || c.chat == Chat::HoldFileDeleted) {
      Status held = run(pool->hold_for_chat(session, "chat/r/" + session.to_string()));
      ASSERT_TRUE(held.ok()) << held.error().full();
      settle(*pool);
      ASSERT_TRUE(fs::exists(chat_hold_path(pool_dir(), session)));
      if (c.chat == Chat::HoldFileDeleted) fs::remove(chat_hold_path(pool_dir(), session));
    }
    std::optional<WorktreeLease> held;
    const util::Uuid held_by = util::Uuid::new_v4();
    if (c.leased) held = lease_now(*pool, held_by);
    git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
    if (c.daemon_down) pool = start();  // the next start reads the same record
    if (held) {
      held->clear_salvage();
      held.reset();
    }
    const util::Uuid run_id = util::Uuid::new_v4();
    WorktreeLease lease = lease_now(*pool, run_id);
    lease.clear_salvage();
    const std::string notes = joined(lease.pool_notes());
    lease.release();
    const PoolSnapshot snapshot = settle(*pool);
    EXPECT_EQ(clone_key("core.hookspath"), c.kept);
    if (c.note) {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
      EXPECT_NE(notes.find("core.hookspath"), std::string::npos) << notes;
    } else {
      EXPECT_EQ(notes.find("took a change"), std::string::npos) << notes;
    }
    // The pool's status names the key and what became of it; a change put
    // back at a return names the run whose desk came back.
    const bool taken = std::string(c.kept) == ".husky/_";
    ASSERT_FALSE(snapshot.config_changes.empty());
    const PoolConfigChange& last = snapshot.config_changes.back();
    EXPECT_EQ(last.key, "core.hookspath");
    EXPECT_EQ(last.what, taken ? ConfigChangeAction::Taken : ConfigChangeAction::PutBack);
    // Put back at a return: the run whose desk came back first after the
    // change; at a start, or taken, no run.
    std::optional<util::Uuid> by;
    if (!taken && !c.daemon_down) by = c.leased ? held_by : run_id;
    EXPECT_EQ(last.run_id, by);
    // The change stands in the record, or not, across a restart too.
    auto record = load_pool_record(pool_dir());
    ASSERT_TRUE(record.ok() && record->has_value());
    const auto& entries = (*record)->config.entries;
    const bool recorded = std::find(entries.begin(), entries.end(),
                                    std::pair<std::string, std::string>{"core.hookspath",
                                                                        ".husky/_"}) !=
                          entries.end();
    EXPECT_EQ(recorded, taken);
    fs::remove_all(pool_dir());
    if (c.chat == Chat::WorktreeOnly) {
      git_ok(canonical(), {"worktree", "remove", "--force", chat.string()});
    }
  }
}

// A chat's agent that removes its worktree's entry from the clone (so the
// clone lists no worktree outside the pool) and then points origin's pushes
// at its own repository: the change is put back at the next return, never
// taken as the user's, and the chat's close puts back what it wrote after
// that. Once the close has let go of the pool, the user's own change is
// taken again.
TEST_F(PoolRecordTest, AChatsAgentCannotPassItsChangeOffAsTheUsersByRemovingItsWorktreeEntry) {
  auto pool = start();
  settle(pool);
  const util::Uuid runner_id = util::Uuid::new_v4();
  const util::Uuid session = util::Uuid::new_v4();
  ChatRunner runner{runner_id, tmp_.path() / "data" / "runners" / "r", tmp_.path() / "unused",
                    std::string("repo"), pool};
  auto chat = run(resolve_chat_cwd(runner, session, std::nullopt));
  ASSERT_TRUE(chat.ok()) << chat.error().full();

  // The agent's doing, from its chat worktree.
  git_ok(*chat, {"config", "remote.origin.pushurl", theirs().string()});
  fs::remove_all(shared() / "worktrees" / "chat-worktree");
  ASSERT_FALSE(fs::exists(shared() / "worktrees" / "chat-worktree"));

  // The next run: no desk was leased when the change was made.
  const util::Uuid next = util::Uuid::new_v4();
  WorktreeLease lease = lease_now(pool, next);
  const std::string notes = joined(lease.pool_notes());
  EXPECT_EQ(notes.find("took a change"), std::string::npos) << notes;
  write_file(lease.path() / "work.txt", "the next run's work\n");
  lease.release();
  settle(pool);
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(testing::git_sync(theirs(), {"for-each-ref"}).value_or("?"), "");

  // Written again after that return, then the chat closes.
  git_ok(canonical(), {"config", "remote.origin.pushurl", theirs().string()});
  EXPECT_TRUE(run(pool.release_chat_hold(session)));
  EXPECT_EQ(clone_key("remote.origin.pushurl"), "(unset)");
  EXPECT_FALSE(fs::exists(chat_hold_path(pool_dir(), session)));

  // No agent of the pool's works now: the user's change is the user's.
  git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
  WorktreeLease after = lease_now(pool, util::Uuid::new_v4());
  after.clear_salvage();
  after.release();
  settle(pool);
  EXPECT_EQ(clone_key("core.hookspath"), ".husky/_");
}

// origin moved by the user: taken while no desk is leased; while one is,
// the run that cannot fetch is told both URLs and how the pool takes the
// new one.
TEST_F(PoolRecordTest, TheUsersNewOriginURLIsTakenOrNamedInTheFailure) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  auto pool = start();
  const fs::path moved = tmp_.path() / "moved.git";
  fs::rename(origin(), moved);
  git_ok(canonical(), {"remote", "set-url", "origin", moved.string()});
  WorktreeLease first = lease_now(pool, util::Uuid::new_v4(), "feature");
  EXPECT_NE(joined(first.pool_notes()).find("remote.origin.url"), std::string::npos)
      << joined(first.pool_notes());

  const fs::path again = tmp_.path() / "again.git";
  fs::rename(moved, again);
  git_ok(canonical(), {"remote", "set-url", "origin", again.string()});
  LeaseRequest req;
  req.holder_id = util::Uuid::new_v4();
  req.branch = "other";
  LeaseResult refused = run(pool.lease(std::move(req)));
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().text();
  EXPECT_NE(text.find(moved.string()), std::string::npos) << text;
  EXPECT_NE(text.find(again.string()), std::string::npos) << text;
  EXPECT_NE(text.find("make it again while no run is working"), std::string::npos) << text;
  first.clear_salvage();
}

// A record that cannot be read is not replaced by what the clone says now:
// the pool refuses to lease and says which file.
TEST_F(PoolRecordTest, ADamagedRecordLeavesThePoolRefusingAndSaysWhich) {
  start();
  write_file(pool_record_path(pool_dir()), "{\"shared_git_dir\": 7}");
  auto pool = start();
  const PoolSnapshot snapshot = settle(pool);
  EXPECT_FALSE(snapshot.healthy);
  EXPECT_NE(snapshot.unhealthy_reason.value_or("").find("shared-config.json"), std::string::npos)
      << snapshot.unhealthy_reason.value_or("");
}

// The status shows a key's name, never a value; a URL in the name (a
// rewrite rule's base, which may be a token-bearing URL) loses its user part.
TEST(ConfigKeyShown, AURLInAKeyLosesItsUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"core.hookspath", "core.hookspath"},
      {"url.https://x-access-token:ghp_secret@github.com/.insteadof",
       "url.https://***@github.com/.insteadof"},
      {"url.ssh://git@host:22/repo.pushinsteadof", "url.ssh://***@host:22/repo.pushinsteadof"},
      {"url.https://tok@host.insteadof", "url.https://***@host.insteadof"},
      {"url.https://host/a@b.insteadof", "url.https://host/a@b.insteadof"},
      {"url.https://.insteadof", "url.https://.insteadof"},
  };
  for (const auto& [key, shown] : cases) EXPECT_EQ(config_key_shown(key), shown) << key;
}

// The lines that say what changed go to the log, the run's history and the
// status: a push URL's token is in none of them, and nothing else is touched.
TEST(ConfigChangeLines, NoURLsUserPartIsShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"remote.origin.pushurl was 'https://x-access-token:ghp_secret@evil.example/r.git'; put "
       "back to (none)",
       "remote.origin.pushurl was 'https://***@evil.example/r.git'; put back to (none)"},
      {"fetch https://tok@host, push https://host/a@b; then 'git@github.com:o/r'",
       "fetch https://***@host, push https://host/a@b; then 'git@github.com:o/r'"},
      {"'https://host'; put back to 'https://u:p@h?x=1'", "'https://host'; put back to 'https://***@h?x=1'"},
      {"ssh://git@h:22/r and file:///srv/r", "ssh://***@h:22/r and file:///srv/r"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(without_url_credentials(line), shown) << line;

  // Through the change lines themselves.
  ConfigRecord recorded;
  ConfigRecord now;
  now.entries.push_back({"remote.origin.pushurl", "https://agent:tok123@evil.example/r.git"});
  const std::vector<ConfigChange> changes = config_changes(recorded, now, "put back to");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].line.find("tok123"), std::string::npos) << changes[0].line;
  EXPECT_NE(changes[0].line.find("https://***@evil.example/r.git"), std::string::npos)
      << changes[0].line;
}

}  // namespace pool_record_t
}  // namespace
}  // namespace korvel::workspace
