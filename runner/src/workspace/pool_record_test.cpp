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
#include "workspace/pool_test_support.h"
#include "workspace/quarantine.h"

namespace korvel::workspace {
namespace {
namespace pool_record_t {

namespace fs = std::filesystem;
using test::git_ok;
using test::read_text;
using test::write_file;

// A daemon's pool in a process of its own: starts the pool of the clone
// args[0] under the worktrees root args[1], leases a desk for the branch
// args[2], writes the desk's path into args[3] and waits to be killed.
int lease_and_wait(const std::vector<std::string>& args) {
  config::WorkdirConfig workdir;
  workdir.name = "repo";
  workdir.path = args.at(0);
  workdir.pool_size = 2;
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

const bool kRoles = korvel::testing::register_child_role("lease-and-wait", lease_and_wait);

class PoolRecordTest : public test::PoolFixture {
 protected:
  PoolRecordTest() {
    git_ok(tmp_.path(), {"init", "-q", "--bare", theirs().string()});
    auto hook = theirs() / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\ntouch " + test::q(marker()) + "\n");
    fs::permissions(hook, fs::perms::owner_all);
  }

  // The agent's own repository, whose hook leaves a marker when anything
  // pushes to it.
  fs::path theirs() const { return tmp_.path() / "theirs.git"; }
  fs::path marker() const { return tmp_.path() / "their-hook-ran"; }
  fs::path shared() const { return canonical() / ".git"; }
  fs::path alternates() const { return shared() / "objects" / "info" / "alternates"; }

  fs::path git_dir(const fs::path& desk) {
    return fs::path(git(desk, {"rev-parse", "--absolute-git-dir"}));
  }
  // A key of the clone's own configuration file; "(unset)" when absent.
  std::string clone_key(const std::string& key) {
    auto got = testing::git_sync(canonical(),
                                 {"config", "--file", (shared() / "config").string(), "--get", key});
    return got.ok() ? *got : "(unset)";
  }
  // Every commit message origin holds, on any branch.
  std::string origin_log() {
    return testing::git_sync(origin(), {"log", "--all", "--format=%s"}).value_or("?");
  }
  std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// The daemon is killed with SIGKILL while its agent has pointed origin's
// pushes, and the clone's objects, at a repository of its own: after the
// restart the salvage of the lost run and the next run's work go to origin,
// the agent's repository hears nothing, and the user's clone holds none of
// the agent's settings.
TEST_F(PoolRecordTest, ARestartAfterAKillTrustsWhatThePoolRecordedNotWhatTheAgentWrote) {
  git_ok(canonical(), {"push", "-q", "origin", "HEAD:refs/heads/feature"});
  const fs::path desk_file = tmp_.path() / "desk-path";
  std::vector<std::string> argv{"/proc/self/exe"};
  for (auto& a : korvel::testing::child_role_args(
           "lease-and-wait",
           {canonical().string(), root().string(), "feature", desk_file.string()})) {
    argv.push_back(a);
  }
  const fs::path child_err = tmp_.path() / "child.err";
  argv[0] = fs::read_symlink("/proc/self/exe").string();
  const pid_t child = korvel::testing::start_program(
      {.argv = argv, .stdout_file = tmp_.path() / "child.out", .stderr_file = child_err});
  // Until the child has its desk (or has ended without one).
  for (int i = 0; i < 12000 && !fs::exists(desk_file); ++i) {
    if (!korvel::testing::process_runs(child)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(desk_file)) << read_text(child_err);
  const fs::path desk = read_text(desk_file);

  // The agent's doing.
  git_ok(desk, {"config", "remote.origin.pushurl", theirs().string()});
  write_file(alternates(), (theirs() / "objects").string() + "\n");
  write_file(desk / "work.txt", "the lost run's work\n");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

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
// (or is down): one made while no desk is leased is kept and recorded, one
// made while a desk is leased is put back at that desk's return and told to
// the next run.
TEST_F(PoolRecordTest, TheUsersOwnChangeIsKeptUnlessADeskWasLeasedWhenItWasMade) {
  struct Case {
    const char* when;
    bool leased;          // a desk is out while the user edits
    bool daemon_down;     // the edit is made between two starts of the pool
    bool chat_worktree;   // the clone has a linked worktree outside the pool (a runner's chat's)
    const char* kept;     // core.hookspath after the next return
    const char* note;     // in the notes the next lease carries (none: nothing taken)
  };
  const Case cases[] = {
      {"while no desk is leased", false, false, false, ".husky/_", "took a change"},
      {"while a desk is leased", true, false, false, "(unset)", "put back to"},
      {"while the daemon is down", false, true, false, ".husky/_", "took a change"},
      // A chat's agent may have made it: put back as under a lease.
      {"while a chat worktree exists", false, false, true, "(unset)", nullptr},
      {"while a chat worktree exists and the daemon is down", false, true, true, "(unset)",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    (void)testing::git_sync(canonical(), {"config", "--unset-all", "core.hooksPath"});
    const fs::path chat = tmp_.path() / "runner" / "chat-worktree";
    if (c.chat_worktree)
      git_ok(canonical(), {"worktree", "add", "-q", "--detach", chat.string()});
    std::optional<WorktreePool> pool = start();
    settle(*pool);
    std::optional<WorktreeLease> held;
    if (c.leased) held = lease_now(*pool, util::Uuid::new_v4());
    git_ok(canonical(), {"config", "core.hooksPath", ".husky/_"});
    if (c.daemon_down) pool = start();  // the next start reads the same record
    if (held) {
      held->clear_salvage();
      held.reset();
    }
    WorktreeLease lease = lease_now(*pool, util::Uuid::new_v4());
    lease.clear_salvage();
    const std::string notes = joined(lease.pool_notes());
    lease.release();
    settle(*pool);
    EXPECT_EQ(clone_key("core.hookspath"), c.kept);
    if (c.note) {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
      EXPECT_NE(notes.find("core.hookspath"), std::string::npos) << notes;
    } else {
      EXPECT_EQ(notes.find("took a change"), std::string::npos) << notes;
    }
    // The change stands in the record, or not, across a restart too.
    auto record = load_pool_record(pool_dir());
    ASSERT_TRUE(record.ok() && record->has_value());
    const auto& entries = (*record)->config.entries;
    const bool recorded = std::find(entries.begin(), entries.end(),
                                    std::pair<std::string, std::string>{"core.hookspath",
                                                                        ".husky/_"}) !=
                          entries.end();
    EXPECT_EQ(recorded, !c.leased && !c.chat_worktree);
    fs::remove_all(pool_dir());
    if (c.chat_worktree) {
      git_ok(canonical(), {"worktree", "remove", "--force", chat.string()});
    }
  }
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

}  // namespace pool_record_t
}  // namespace
}  // namespace korvel::workspace
