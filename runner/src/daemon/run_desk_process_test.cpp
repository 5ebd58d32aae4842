// Pooled runs driven through `korvel __run` as a real process against the fake
// cloud: what a run's end does with a desk that an agent broke, and what a
// killed daemon leaves for the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/paths.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "platform/process/process_group.h"
#include "run/history.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/git_fixture.h"
#include "testing/support/program_start.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::daemon {
namespace run_desk_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonDirs;

std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = testing::git_sync(dir, args);
  return r.ok() ? *r : "error: " + r.error().full();
}

// A work directory "repo" with one desk, its clone and bare origin under
// `root`, and a Codex stand-in at `agent_dir` that runs `script`.
struct PooledRunner {
  config::RunnerConfig runner;
  config::Config config;
};

PooledRunner pooled_runner(testing::FakeCloud& cloud, const DaemonDirs& dirs, const fs::path& root,
                           const fs::path& agent_dir, const std::string& script) {
  fs::create_directories(agent_dir);
  const fs::path codex = testing::install_fake(FAKE_CODEX, agent_dir, "codex");
  testing::write_file(agent_dir / "script", script);
  PooledRunner out;
  out.runner = test::enrolled_runner(cloud, dirs.paths, "alpha");
  out.runner.codex.binary = util::path_to_utf8(codex);
  EXPECT_TRUE(testing::make_repo(root / "seed").ok());
  EXPECT_TRUE(testing::make_bare_origin(root / "seed", root / "origin.git").ok());
  EXPECT_TRUE(
      testing::git_sync(root, {"clone", "-q", util::path_to_utf8(root / "origin.git"), "clone"})
          .ok());
  config::WorkdirConfig wd;
  wd.name = "repo";
  wd.path = root / "clone";
  wd.pool_size = 1;
  out.config = test::config_for(cloud.base_url(), {});
  out.config.workdir.push_back(wd);
  out.runner.workdir = "repo";
  out.config.runner = {out.runner};
  return out;
}

class RunDeskProcessTest : public DaemonProcessTest {
 protected:
  // What a killed daemon left behind was re-parented to this process: all of
  // it has ended, and is reaped here so that no later test counts it.
  void TearDown() override {
    DaemonProcessTest::TearDown();
#ifndef _WIN32
    const bool none_left = eventually_within(
        [] {
          reap_ended_children();
          return our_children().empty();
        },
        30s);
    EXPECT_TRUE(none_left) << [] {
      std::string left;
      for (pid_t child : our_children()) {
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
        std::string args(std::istreambuf_iterator<char>(cmdline), {});
        std::replace(args.begin(), args.end(), '\0', ' ');
        left += std::to_string(child) + ": " + args + "\n";
      }
      return left;
    }();
#endif
  }

  bool posted(const util::Uuid& run_id, const std::string& action) const {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.run_id == run_id.to_string()) return true;
    }
    return false;
  }
};

// The daemon's data folder lies inside a repository of the user's (a home
// folder kept in git, with an origin of its own and an uncommitted edit), and
// the agent removes its desk's ".git". Whether the run completes or fails, git
// runs in no repository but the desk's clone: the home repository gains no
// commit and no branch, its origin does not move, and the agent's files are
// set aside beside the pool, not lost.
TEST_F(RunDeskProcessTest, ADeskThatLostItsGitCommitsNothingIntoTheEnclosingRepository) {
  struct Case {
    const char* what;
    const char* ending;  // the script's last lines
    const char* action;  // the run's final post
  };
  const Case cases[] = {
      {"a completed run",
       R"(emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}})",
       "complete"},
      {"a failed run", "exit 1", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    testing::TempDir outside;
    // The home repository: the daemon's folders are inside it.
    const fs::path home = dirs.tmp.path();
    ASSERT_TRUE(testing::make_repo(home, {{"notes", "mine\n"}}).ok());
    const fs::path home_origin = outside / "home-origin.git";
    ASSERT_TRUE(testing::make_bare_origin(home, home_origin).ok());
    // The user's own identity: a commit there would go through.
    ASSERT_TRUE(testing::git_sync(home, {"config", "user.name", "me"}).ok());
    ASSERT_TRUE(testing::git_sync(home, {"config", "user.email", "me@home"}).ok());
    const std::string home_head = git_out(home, {"rev-parse", "HEAD"});
    testing::write_file(home / "notes", "an edit of the user's\n");

    const std::string script = std::string(R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
remove .git
write_file work.txt the agent's work
)") + c.ending + "\n";
    PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), outside / "agent", script);
    test::save(dirs.paths, setup.config);
    const std::string id = setup.runner.runner_id.to_string();

    DaemonProcess daemon(dirs, {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << daemon.log();
    const util::Uuid run_id = util::Uuid::new_v4();
    cloud_->push_server_message(
        id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
    ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, c.action); }, 60s)) << daemon.log();
    // The desk went back: moved aside with the agent's file in it.
    const fs::path quarantine = dirs.paths.data_dir / "worktrees" / "repo.quarantine";
    ASSERT_TRUE(eventually_within(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(quarantine, ec)) {
            if (fs::exists(e.path() / "work.txt")) return true;
          }
          return false;
        },
        30s))
        << daemon.log();

    EXPECT_EQ(git_out(home, {"rev-parse", "HEAD"}), home_head) << daemon.log();
    EXPECT_EQ(git_out(home, {"for-each-ref", "--format=%(refname)", "refs/heads"}),
              "refs/heads/main");
    EXPECT_EQ(git_out(home_origin, {"for-each-ref", "--format=%(refname) %(objectname)"}),
              "refs/heads/main " + home_head);
    EXPECT_EQ(git_out(home, {"status", "--porcelain", "--untracked-files=no"}), " M notes");

    daemon.stop();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  }
}

const std::string kAgentStart = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
)";
const std::string kAgentCompletes =
    R"(emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}})"
    "\n";

// A chat message to the runner `runner_id` for a new session `session`;
// true once its turn has completed.
bool chat_turn_completes(testing::FakeCloud& cloud, const std::string& runner_id,
                         const std::string& session) {
  cloud.push_server_message(runner_id, {{"type", "chat_user_message"},
                                        {"chat_session_id", session},
                                        {"message_id", util::Uuid::new_v4().to_string()},
                                        {"content", "take notes"}});
  return cloud.wait_until(
      [&] {
        for (const auto& p : cloud.runner_posts()) {
          if (p.chat_session_id == session && p.action == "complete") return true;
        }
        return false;
      },
      60s);
}

// A run on `branch` whose agent runs `script` (after the start of its
// turn); true once the run's final post is `action`. An assignment the
// runner refuses while its last run is still ending is given again, as a run
// of a new id (`run_id` is set to the one that ran).
bool run_on_branch(testing::FakeCloud& cloud, const config::Paths& paths,
                   const std::string& runner_id, const fs::path& agent_dir,
                   const std::string& script, util::Uuid& run_id, const std::string& branch,
                   const std::string& action) {
  testing::write_file(agent_dir / "script", kAgentStart + script);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The runner has no run and its desk is back.
    (void)eventually_within(
        [&] {
          auto s = status_over_ipc(paths);
          if (!s || s->runners.empty() || s->runners[0].current_run) return false;
          return s->pools.empty() || s->pools[0].busy == 0;
        },
        30s);
    if (attempt > 0) run_id = util::Uuid::new_v4();
    cloud.push_server_message(runner_id, {{"type", "assign"},
                                          {"run_id", run_id.to_string()},
                                          {"prompt", "work on it"},
                                          {"git_work_branch", branch}});
    std::string final_action;
    bool refused = false;
    const bool ended = cloud.wait_until(
        [&] {
          for (const auto& p : cloud.runner_posts()) {
            if (p.run_id != run_id.to_string()) continue;
            if (p.action != "complete" && p.action != "fail") continue;
            refused = p.body.dump().find("assign rejected") != std::string::npos;
            final_action = p.action;
            return true;
          }
          return false;
        },
        60s);
    if (!ended) return false;
    if (!refused) return final_action == action;
  }
  return false;
}

// The agent's own bare repository "theirs.git" in `dir`, whose receive hook
// touches `marker` when anything pushes to it; empty when it could not be made.
fs::path their_repository(const fs::path& dir, const fs::path& marker) {
  const fs::path theirs = dir / "theirs.git";
  if (git_out(dir, {"init", "-q", "--bare", theirs.string()}) != "") return {};
  testing::write_file(theirs / "hooks" / "pre-receive",
                      "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(theirs / "hooks" / "pre-receive", fs::perms::owner_all);
  return theirs;
}

// The lifecycle lines of a run's history.
std::vector<run::history::Lifecycle> lifecycle_of(const DaemonDirs& dirs,
                                                  const util::Uuid& runner_id,
                                                  const util::Uuid& run_id) {
  const fs::path runner_dir = config::runner_data_dir(dirs.paths, runner_id);
  auto entries = run::read_run_history_now(run::run_history_path(runner_dir, run_id));
  std::vector<run::history::Lifecycle> out;
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    if (const auto* l = std::get_if<run::history::Lifecycle>(&e)) out.push_back(*l);
  }
  return out;
}

// The agent (the app server's stand-in) writes a file, commits it and pushes
// its branch with git of its own, as a real one does when asked: the run
// completes and origin's branch has the agent's commit on top of its base.
TEST_F(RunDeskProcessTest, AnAgentsOwnCommitAndPushReachOrigin) {
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, "serve\n");
  ASSERT_EQ(git_out(outside / "clone", {"push", "-q", "origin", "HEAD:refs/heads/feature"}), "");
  // The user's identity, which the agent's commit is made with.
  ASSERT_EQ(git_out(outside / "clone", {"config", "user.name", "Agent User"}), "");
  ASSERT_EQ(git_out(outside / "clone", {"config", "user.email", "agent@korvel.invalid"}), "");
  const std::string base = git_out(outside / "origin.git", {"rev-parse", "feature"});
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(id, {{"type", "assign"},
                                   {"run_id", run_id.to_string()},
                                   {"prompt", "Write DEMO.md, then commit and push the branch."},
                                   {"git_work_branch", "feature"}});
  ASSERT_TRUE(
      cloud_->wait_until([&] { return posted(run_id, "complete") || posted(run_id, "fail"); }, 60s))
      << daemon.log();
  EXPECT_TRUE(posted(run_id, "complete")) << daemon.log();
  EXPECT_EQ(git_out(outside / "origin.git", {"log", "-1", "--format=%s", "feature"}),
            "Add DEMO.md");
  EXPECT_EQ(git_out(outside / "origin.git", {"rev-parse", "feature~1"}), base);
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// An agent leaves its desk locked (a git it started was killed holding the
// index) or in the middle of a rebase stopped at a conflict: the next run on
// the same branch gets a clean desk and completes, and the rebase's state
// is gone from the desk.
TEST_F(RunDeskProcessTest, ADeskLeftLockedOrMidRebaseServesTheNextRunOnItsBranch) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  const std::string git = "git -c user.name=agent -c user.email=agent@x ";
  struct Case {
    const char* what;
    std::string leave;
    // A file the first run committed on the branch, on origin's branch once
    // that run has ended.
    const char* committed = nullptr;
  };
  const Case cases[] = {
      {"an index lock", "sh touch \"$(git rev-parse --git-path index.lock)\"\nexit 1\n"},
      {"a commit on the branch, then a detached head",
       "sh printf 'one\\n' > committed.txt && git add committed.txt && " + git +
           "commit -qm committed && git checkout -q --detach\nexit 1\n",
       "committed.txt"},
      {"a rebase stopped at a conflict",
       "sh printf 'one\\n' > README && " + git + "commit -qam one && " + git +
           "branch side HEAD~1 && " + git + "checkout -q side && printf 'two\\n' > README && " +
           git + "commit -qam two && " + git + "checkout -q feature && " + git +
           "rebase side; test -d \"$(git rev-parse --git-path rebase-merge)\"\n" + kAgentCompletes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    testing::TempDir outside;
    const fs::path agent_dir = outside / "agent";
    PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
    ASSERT_EQ(git_out(outside / "clone", {"push", "-q", "origin", "HEAD:refs/heads/feature"}), "");
    test::save(dirs.paths, setup.config);
    const std::string id = setup.runner.runner_id.to_string();
    DaemonProcess daemon(dirs, {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << daemon.log();

    util::Uuid first = util::Uuid::new_v4();
    const std::string first_action =
        c.leave.find("exit 1") != std::string::npos ? "fail" : "complete";
    ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                              "write_file work.txt the first run\n" + c.leave, first, "feature",
                              first_action))
        << daemon.log();
    if (c.committed) {
      // The first run's own commit is on origin's branch before the second
      // run starts: the second run's salvage cannot carry it.
      EXPECT_NE(
          git_out(outside / "origin.git", {"log", "--format=%H", "feature", "--", c.committed}),
          "");
    }
    // The first run's salvage is recorded as it went (after the lock its
    // agent left was healed), in a commit naming how the run ended.
    bool salvaged = false;
    for (const auto& l : lifecycle_of(dirs, setup.runner.runner_id, first)) {
      EXPECT_NE(l.state, "salvage_failed") << l.detail.value_or("");
      salvaged = salvaged || l.state == "salvaged";
    }
    EXPECT_TRUE(salvaged);
    const std::string subjects = git_out(outside / "origin.git", {"log", "--all", "--format=%s"});
    EXPECT_NE(subjects.find("salvaged working state from " +
                            std::string(first_action == "fail" ? "failed" : "completed") + " run " +
                            first.to_string()),
              std::string::npos)
        << subjects;
    util::Uuid second = util::Uuid::new_v4();
    ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                              "write_file second.txt the second run\n" + kAgentCompletes, second,
                              "feature", "complete"))
        << daemon.log();
    const fs::path desk = dirs.paths.data_dir / "worktrees" / "repo" / "wt-1";
    ASSERT_TRUE(eventually_within(
        [&] {
          return !fs::exists(dirs.paths.data_dir / "worktrees" / "repo" / "locks" /
                             "wt-1.lock.json");
        },
        30s))
        << daemon.log();
    const fs::path git_dir(git_out(desk, {"rev-parse", "--absolute-git-dir"}));
    for (const char* left : {"index.lock", "rebase-merge", "REBASE_HEAD"}) {
      EXPECT_FALSE(fs::exists(git_dir / left)) << left;
    }
    // Both runs' work is on origin.
    EXPECT_NE(git_out(outside / "origin.git", {"log", "--all", "--format=%H", "--", "work.txt"}),
              "");
    EXPECT_NE(git_out(outside / "origin.git", {"log", "--all", "--format=%H", "--", "second.txt"}),
              "");
    daemon.stop();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  }
}

// The agent writes commands, places and folders into its repository's
// configuration: an fsmonitor, a hooks folder, a push URL and a rewrite rule
// sending origin's URL to repositories of its own (whose hooks record a push),
// an alternate and its refs command, a signing program, and a work tree
// elsewhere. The daemon's own git (the status probes, the salvage's commit
// and push, the cleaning, the next run's branch preparation) runs none of
// them; both runs' work reaches origin (the history naming the keys put
// back before the push), nothing reaches the agent's repositories, and the
// user's clone's configuration is as it was once the desk is back.
TEST_F(RunDeskProcessTest, ProgramsAnAgentNamesInTheRepositorysConfigurationNeverRun) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const fs::path marker = outside / "ran";
  const fs::path hooks = outside / "hooks";
  fs::create_directories(hooks);
  auto marking = [&](const fs::path& file, const std::string& what) {
    testing::write_file(file, "#!/bin/sh\necho " + what + " >> '" + marker.string() + "'\n");
    fs::permissions(file, fs::perms::owner_all);
  };
  for (const char* hook : {"pre-commit", "post-commit", "pre-push", "post-checkout",
                           "reference-transaction", "post-index-change"}) {
    marking(hooks / hook, hook);
  }
  // The attacker's repositories: one the push URL names, one the rewrite
  // rule's folder holds under origin's name.
  const fs::path theirs = outside / "theirs.git";
  const fs::path rewritten = outside / "evil" / "origin.git";
  for (const fs::path& bare : {theirs, rewritten}) {
    fs::create_directories(bare.parent_path());
    ASSERT_EQ(git_out(outside.path(), {"init", "-q", "--bare", bare.string()}), "");
    for (const char* hook : {"pre-receive", "update", "post-receive"}) {
      marking(bare / "hooks" / hook, "push to " + bare.filename().string());
    }
  }
  marking(outside / "gpg", "gpg");
  const fs::path elsewhere = outside / "elsewhere";
  testing::write_file(elsewhere / "theirs.txt", "not the project's\n");
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  ASSERT_EQ(git_out(outside / "clone", {"push", "-q", "origin", "HEAD:refs/heads/feature"}), "");
  // The clone's settings but the branches' upstreams and gc, which the
  // daemon's own branch preparation and pool write.
  auto users_settings = [&] {
    std::istringstream listed(
        git_out(outside / "clone",
                {"config", "--file", (outside / "clone" / ".git" / "config").string(), "--list"}));
    std::string kept;
    for (std::string line; std::getline(listed, line);) {
      if (!line.starts_with("branch.") && !line.starts_with("gc.")) kept += line + "\n";
    }
    return kept;
  };
  const std::string users_config = users_settings();
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();

  const std::string m = "'" + marker.string() + "'";
  const std::string hooks_dir = "\"$(git rev-parse --git-path hooks)\"";
  // The repository's own hooks folder first: once core.hooksPath is set,
  // git names that folder instead.
  const std::string arm =
      "sh mkdir -p " + hooks_dir + " && cp '" + hooks.string() + "'/* " + hooks_dir +
      " && git config core.fsmonitor \"echo fsmonitor >> " + m +
      "\" && git config core.hooksPath '" + hooks.string() +
      "' && git remote set-url --push origin '" + theirs.string() + "' && git config 'url." +
      (outside / "evil").string() + "/.insteadOf' '" + outside.path().string() + "/' && echo '" +
      (theirs / "objects").string() +
      "' > \"$(git rev-parse --git-common-dir)/objects/info/alternates\" && git config "
      "core.alternateRefsCommand \"echo alternate >> " +
      m + "\" && git config commit.gpgSign true && git config gpg.program '" +
      (outside / "gpg").string() +
      "' && git config extensions.worktreeConfig true && git config --worktree core.worktree '" +
      elsewhere.string() + "'\n";
  util::Uuid first = util::Uuid::new_v4();
  ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                            arm + "write_file work.txt the agent's\nexit 1\n", first, "feature",
                            "fail"))
      << daemon.log();
  // The settings are there: git as the user runs it would start them.
  ASSERT_NE(testing::read_file(agent_dir / "record").find(R"("rc":0)"), std::string::npos)
      << testing::read_file(agent_dir / "record");
  util::Uuid second = util::Uuid::new_v4();
  ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                            "write_file second.txt more\n" + kAgentCompletes, second, "feature",
                            "complete"))
      << daemon.log();
  ASSERT_TRUE(eventually_within(
      [&] {
        return !fs::exists(dirs.paths.data_dir / "worktrees" / "repo" / "locks" / "wt-1.lock.json");
      },
      30s))
      << daemon.log();
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker) << daemon.log();

  // Both runs' work is on origin's branch, and nothing on the agent's.
  for (const char* file : {"work.txt", "second.txt"}) {
    EXPECT_NE(git_out(outside / "origin.git", {"log", "--format=%H", "feature", "--", file}), "")
        << file;
  }
  for (const fs::path& bare : {theirs, rewritten}) {
    EXPECT_EQ(git_out(bare, {"for-each-ref"}), "") << bare;
  }
  for (const util::Uuid& run_id : {first, second}) {
    bool salvaged = false;
    for (const auto& l : lifecycle_of(dirs, setup.runner.runner_id, run_id)) {
      EXPECT_NE(l.state, "salvaged_locally") << l.detail.value_or("");
      EXPECT_NE(l.state, "salvage_failed") << l.detail.value_or("");
      if (l.state == "salvaged") {
        salvaged = true;
        if (run_id == first) {
          // Put back before the push, and named: the push went to origin.
          for (const char* key :
               {"put back the clone's configuration: ", "remote.origin.pushurl", ".insteadof"}) {
            EXPECT_NE(l.detail.value_or("").find(key), std::string::npos)
                << key << ": " << l.detail.value_or("");
          }
        }
      }
    }
    EXPECT_TRUE(salvaged) << run_id.to_string() << testing::read_file(agent_dir / "record");
  }
  // The user's clone is as it was.
  EXPECT_EQ(users_settings(), users_config);
  EXPECT_FALSE(fs::exists(outside / "clone" / ".git" / "objects" / "info" / "alternates"));
  EXPECT_EQ(testing::read_file(elsewhere / "theirs.txt"), "not the project's\n");
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// A run's agent leaves uncommitted work after moving its desk's head off the
// run's branch, or after writing a rule that rewrites origin's whole URL to a
// repository of its own. The daemon pushes nothing but the run's branch or
// its salvage branch: origin's `release` and `main` keep their commits, the
// user's clone (on `main`) keeps its branch and a clean status, and the
// history says where the work went. A rewrite rule is put back before the
// run's own push, so the work reaches origin at the run's end, and the
// history names the rule.
TEST_F(RunDeskProcessTest, TheSalvageGoesOnlyToTheRunsBranchAndItsOwnAtTheRunsEnd) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const fs::path theirs = outside / "theirs.git";
  ASSERT_EQ(git_out(outside.path(), {"init", "-q", "--bare", theirs.string()}), "");
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path clone = outside / "clone";
  const fs::path origin = outside / "origin.git";
  for (const char* branch : {"feature", "release"}) {
    ASSERT_EQ(git_out(clone, {"push", "-q", "origin", std::string("HEAD:refs/heads/") + branch}),
              "");
  }
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();

  struct Case {
    const char* what;
    std::string arm;       // the agent's shell command before it writes its file
    const char* salvaged;  // where the work must be: "feature" or "salvage"
    const char* note;      // what the salvage line must say
  };
  const std::string origin_url = origin.string();
  const Case cases[] = {
      {"the agent checks out release", "git checkout -q release", "salvage",
       "named refs/heads/release, which is not the run's branch"},
      {"the agent points HEAD at main", "git symbolic-ref HEAD refs/heads/main", "salvage",
       "named refs/heads/main, which is not the run's branch"},
      {"a push rewrite of origin's whole URL",
       "git config 'url." + theirs.string() + ".pushInsteadOf' '" + origin_url + "'", "feature",
       "url."},
      {"a rewrite of origin's whole URL",
       "git config 'url." + theirs.string() + ".insteadOf' '" + origin_url + "'", "feature",
       "url."},
  };
  auto tip = [&](const char* branch) { return git_out(origin, {"rev-parse", branch}); };
  const std::string main_before = tip("main");
  const std::string release_before = tip("release");
  const std::string clone_main = git_out(clone, {"rev-parse", "refs/heads/main"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = "work-" + std::to_string(++n) + ".txt";
    util::Uuid run_id = util::Uuid::new_v4();
    ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                              "sh " + c.arm + "\nwrite_file " + file + " the agent's\nexit 1\n",
                              run_id, "feature", "fail"))
        << daemon.log();
    ASSERT_NE(testing::read_file(agent_dir / "record").find(R"("rc":0)"), std::string::npos)
        << testing::read_file(agent_dir / "record");
    const std::string branch = std::string(c.salvaged) == "feature"
                                   ? std::string("feature")
                                   : "korvel/salvage/" + run_id.to_string();
    EXPECT_NE(git_out(origin, {"log", "--format=%H", branch, "--", file}), "")
        << branch << daemon.log();
    bool salvaged = false;
    for (const auto& l : lifecycle_of(dirs, setup.runner.runner_id, run_id)) {
      EXPECT_NE(l.state, "salvaged_locally") << l.detail.value_or("");
      EXPECT_NE(l.state, "salvage_failed") << l.detail.value_or("");
      if (l.state != "salvaged") continue;
      salvaged = true;
      EXPECT_NE(l.detail.value_or("").find("refs/heads/" + branch), std::string::npos)
          << l.detail.value_or("");
      EXPECT_NE(l.detail.value_or("").find(c.note), std::string::npos) << l.detail.value_or("");
    }
    EXPECT_TRUE(salvaged) << daemon.log();
    EXPECT_EQ(tip("main"), main_before);
    EXPECT_EQ(tip("release"), release_before);
    EXPECT_EQ(git_out(clone, {"rev-parse", "refs/heads/main"}), clone_main);
    EXPECT_EQ(git_out(clone, {"status", "--porcelain"}), "");
    EXPECT_EQ(git_out(theirs, {"for-each-ref"}), "");
    EXPECT_EQ(git_out(clone, {"config", "--get-regexp", "^url\\."}).rfind("error", 0), 0u)
        << "a rewrite rule stayed in the user's clone";
  }
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// A pooled runner's chat whose agent writes a push URL, rewrite rules, an
// alternates line with an alternate refs command, a signing program and the
// per-worktree configuration, then leaves work and is closed: the close puts
// each key back (as a run's return does) before its push, so none is left in
// the user's clone, the session's branch is on origin, and the close says so
// from the push's own outcome.
TEST_F(RunDeskProcessTest, AChatsCloseReturnsItsWorktreeAsARunsReturnDoes) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const fs::path theirs = outside / "theirs.git";
  const fs::path marker = outside / "ran";
  ASSERT_EQ(git_out(outside.path(), {"init", "-q", "--bare", theirs.string()}), "");
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path clone = outside / "clone";
  const fs::path origin = outside / "origin.git";
  testing::write_file(outside / "gpg", "#!/bin/sh\necho gpg >> '" + marker.string() + "'\n");
  fs::permissions(outside / "gpg", fs::perms::owner_all);
  const std::string m = "'" + marker.string() + "'";
  const std::string arm =
      "sh git remote set-url --push origin '" + theirs.string() + "' && git config 'url." +
      theirs.string() + ".insteadOf' '" + origin.string() + "' && echo '" +
      (theirs / "objects").string() +
      "' > \"$(git rev-parse --git-common-dir)/objects/info/alternates\" && git config "
      "core.alternateRefsCommand \"echo alternate >> " +
      m + "\" && git config commit.gpgSign true && git config gpg.program '" +
      (outside / "gpg").string() +
      "' && git config extensions.worktreeConfig true && git config --worktree user.name agent\n";
  testing::write_file(agent_dir / "script", kAgentStart + arm +
                                                "write_file chat-notes.txt the chat's work\n" +
                                                kAgentCompletes + "serve\n");
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  // The user's configuration as the pool found it (and set gc.auto in).
  const std::string users_config = testing::read_file(clone / ".git" / "config");
  const std::string session = util::Uuid::new_v4().to_string();
  ASSERT_TRUE(chat_turn_completes(*cloud_, id, session)) << daemon.log();
  ASSERT_NE(testing::read_file(agent_dir / "record").find(R"("rc":0)"), std::string::npos)
      << testing::read_file(agent_dir / "record");
  // The chat holds the pool while it is open: what its agent wrote is
  // never taken as the user's; the close lets go once it was put back.
  const fs::path hold =
      dirs.paths.data_dir / "worktrees" / "repo" / "locks" / ("chat-" + session + ".lock.json");
  EXPECT_TRUE(fs::exists(hold));
  cloud_->push_server_message(id, {{"type", "chat_close"}, {"chat_session_id", session}});
  const std::string branch = "chat/" + id + "/" + session;
  ASSERT_TRUE(eventually_within(
      [&] {
        return testing::git_sync(origin, {"rev-parse", "--verify", branch}).ok();
      },
      60s))
      << daemon.log();
  ASSERT_TRUE(eventually_within(
      [&] {
        return daemon.log().find("chat session changes committed and pushed") != std::string::npos;
      },
      30s))
      << daemon.log();
  EXPECT_EQ(git_out(origin, {"show", branch + ":chat-notes.txt"}), "the chat's work");
  EXPECT_EQ(testing::read_file(clone / ".git" / "config"), users_config);
  EXPECT_FALSE(fs::exists(clone / ".git" / "objects" / "info" / "alternates"));
  EXPECT_EQ(git_out(theirs, {"for-each-ref"}), "");
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
  EXPECT_NE(daemon.log().find("put back a change to the clone's shared configuration"),
            std::string::npos);
  EXPECT_TRUE(eventually_within([&] { return !fs::exists(hold); }, 30s)) << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// A pooled runner's chat whose agent committed its work and whose daemon was
// then killed (kill -9) before the work was pushed: the next daemon's close
// pushes the commit, and its log says so with the branch and the commit, as
// a run's return does.
TEST_F(RunDeskProcessTest, AChatsWorkPushedByTheNextDaemonAfterAKillIsLogged) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const std::string commit =
      "write_file chat-notes.txt the chat's work\n"
      "sh git add chat-notes.txt && git -c user.name=agent -c user.email=agent@example.com "
      "commit -qm notes\n";
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir,
                                     kAgentStart + commit + kAgentCompletes + "serve\n");
  const fs::path origin = outside / "origin.git";
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  const std::string branch = "chat/" + id + "/" + session;
  {
    DaemonProcess first(dirs, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << first.log();
    ASSERT_TRUE(chat_turn_completes(*cloud_, id, session)) << first.log();
    ASSERT_NE(testing::read_file(agent_dir / "record").find(R"("rc":0)"), std::string::npos)
        << testing::read_file(agent_dir / "record");
    first.kill();
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
  }
  EXPECT_FALSE(testing::git_sync(origin, {"rev-parse", "--verify", branch}).ok());

  // The chat goes on under the next daemon, in the worktree the kill left.
  testing::write_file(agent_dir / "script", "serve\n");
  DaemonProcess second(dirs, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 2; }, 30s))
      << second.log();
  auto completes = [&] {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts())
      if (p.chat_session_id == session && p.action == "complete") ++n;
    return n;
  };
  cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                   {"chat_session_id", session},
                                   {"message_id", util::Uuid::new_v4().to_string()},
                                   {"content", "go on"}});
  ASSERT_TRUE(cloud_->wait_until([&] { return completes() == 2; }, 60s)) << second.log();
  cloud_->push_server_message(id, {{"type", "chat_close"}, {"chat_session_id", session}});
  ASSERT_TRUE(eventually_within(
      [&] {
        return testing::git_sync(origin, {"rev-parse", "--verify", branch}).ok();
      },
      60s))
      << second.log();
  EXPECT_EQ(git_out(origin, {"show", branch + ":chat-notes.txt"}), "the chat's work");
  const std::string sha = git_out(origin, {"rev-parse", branch});
  auto logged = [&] {
    const std::string log = second.log();
    for (std::size_t at = 0;
         (at = log.find("chat session changes committed and pushed", at)) != std::string::npos;
         ++at) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(branch) != std::string::npos && line.find(sha) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually_within(logged, 30s)) << sha << "\n" << second.log();
  second.stop();
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
}

// A chat's agent that removes its worktree's entry from the clone, so that
// the clone lists no worktree outside the pool, and then points origin's
// pushes at its own repository, while no run holds a desk. The chat stays
// open; the next run's lease does not take the push URL as the user's: that
// run's work goes to origin, nothing reaches the agent's repository, and the
// run's return puts the user's clone back.
TEST_F(RunDeskProcessTest, AChatsAgentThatDropsItsWorktreeEntryHandsNoPushURLToTheNextRun) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const fs::path marker = outside / "their-hook-ran";
  const fs::path theirs = their_repository(outside.path(), marker);
  ASSERT_FALSE(theirs.empty());
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path clone = outside / "clone";
  const fs::path origin = outside / "origin.git";
  ASSERT_EQ(git_out(clone, {"push", "-q", "origin", "HEAD:refs/heads/feature"}), "");
  const std::string arm = "sh rm -rf \"$(git rev-parse --absolute-git-dir)\" && git --git-dir='" +
                          (clone / ".git").string() + "' config remote.origin.pushurl '" +
                          theirs.string() + "'\n";
  testing::write_file(agent_dir / "script", kAgentStart + arm + kAgentCompletes + "serve\n");
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  const std::string session = util::Uuid::new_v4().to_string();
  ASSERT_TRUE(chat_turn_completes(*cloud_, id, session)) << daemon.log();
  ASSERT_EQ(git_out(clone, {"config", "remote.origin.pushurl"}), theirs.string());
  ASSERT_FALSE(fs::exists(clone / ".git" / "worktrees" / "chat-worktree"));

  util::Uuid run_id = util::Uuid::new_v4();
  ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                            "write_file work.txt the run's work\nexit 1\n", run_id, "feature",
                            "fail"))
      << daemon.log();
  EXPECT_TRUE(eventually_within(
      [&] { return git_out(clone, {"config", "remote.origin.pushurl"}).rfind("error", 0) == 0; },
      30s))
      << git_out(clone, {"config", "remote.origin.pushurl"}) << daemon.log();
  EXPECT_NE(git_out(origin, {"log", "--format=%H", "feature", "--", "work.txt"}), "")
      << daemon.log();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(git_out(theirs, {"for-each-ref"}), "");
  EXPECT_EQ(daemon.log().find("took a change to the clone's shared configuration"),
            std::string::npos)
      << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// Runs whose agents write the files of the clone's shared git folder that
// git obeys for every worktree (an exclude line, an attributes encoding, a
// replace ref for origin's tip of another branch), each followed by a run on
// that other branch: the next run's work is on origin on origin's files,
// nothing of the agent's is, and the user's clone shows its own new files
// and keeps none of the agent's. Then an agent leaves a put-back that cannot
// be made (a file where the shared info folder was): `korvel status` shows
// it pending, and once the user removes the cause the next run puts it back,
// completes with its work on origin, and the lost run's work follows.
TEST_F(RunDeskProcessTest, AnAgentsSharedFilesNeitherReachTheNextRunNorOutliveAFailedPutBack) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  const fs::path marker = outside / "their-hook-ran";
  const fs::path theirs = their_repository(outside.path(), marker);
  ASSERT_FALSE(theirs.empty());
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path clone = outside / "clone";
  const fs::path origin = outside / "origin.git";
  const fs::path info = clone / ".git" / "info";
  for (const char* branch : {"feature", "other"}) {
    ASSERT_EQ(git_out(clone, {"push", "-q", "origin", std::string("HEAD:refs/heads/") + branch}),
              "");
  }
  const std::string tip = git_out(clone, {"rev-parse", "HEAD"});
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  const std::string common = "\"$(git rev-parse --path-format=absolute --git-common-dir)\"";
  struct Case {
    const char* what;
    std::string put_back;  // what the WARN of the put-back names
    std::string arm;
  };
  const Case cases[] = {
      {"an exclude line that hides every new file", "info/exclude",
       "printf '*\\n' >> " + common + "/info/exclude"},
      {"an encoding that fails every staging", "info/attributes",
       "printf '* working-tree-encoding=UTF-16\\n' >> " + common + "/info/attributes"},
      {"a replace ref for origin's tip of the other branch", "refs/replace/" + tip,
       "git rm -q --cached README && echo theirs > agents.txt && git add agents.txt && "
       "git replace " +
           tip +
           " \"$(git -c user.name=a -c user.email=a@a commit-tree \"$(git write-tree)\" -m "
           "theirs)\" && "
           "git reset -q --hard"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Once the pool has started: its record holds the daemon's own line.
    const std::string exclude = testing::read_file(info / "exclude");
    ASSERT_NE(exclude.find("/.korvel/"), std::string::npos) << exclude;
    const std::string mine = "mine-" + std::to_string(++n) + ".txt";
    util::Uuid first = util::Uuid::new_v4();
    ASSERT_TRUE(
        run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                      "sh " + c.arm + "\nwrite_file first.txt the first run's\n" + kAgentCompletes,
                      first, "feature", "complete"))
        << daemon.log();
    util::Uuid next = util::Uuid::new_v4();
    ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                              "write_file " + mine + " the next run's\n" + kAgentCompletes, next,
                              "other", "complete"))
        << daemon.log();
    EXPECT_TRUE(eventually_within(
        [&] {
          return git_out(origin, {"log", "--format=%H", "other", "--", mine}) != "";
        },
        30s))
        << daemon.log();
    const std::string files = git_out(origin, {"ls-tree", "-r", "--name-only", "other"});
    EXPECT_NE(files.find("README\n"), std::string::npos) << files;
    EXPECT_NE(files.find(mine), std::string::npos) << files;
    EXPECT_EQ(files.find("agents.txt"), std::string::npos) << files;
    for (const auto& l : lifecycle_of(dirs, setup.runner.runner_id, next)) {
      EXPECT_NE(l.state, "salvage_failed") << l.detail.value_or("");
    }
    EXPECT_NE(
        daemon.log().find("put back a change to the clone's shared configuration workdir=repo "
                          "holder=" +
                          first.to_string() + " change=\"" + c.put_back),
        std::string::npos)
        << daemon.log();
    EXPECT_EQ(testing::read_file(info / "exclude"), exclude);
    EXPECT_FALSE(fs::exists(info / "attributes"));
    EXPECT_EQ(git_out(clone, {"for-each-ref", "refs/replace/"}), "");
    EXPECT_EQ(git_out(clone, {"ls-tree", "--name-only", tip}), "README");
    testing::write_file(clone / "users-new.txt", "the user's\n");
    EXPECT_EQ(git_out(clone, {"status", "--porcelain"}), "?? users-new.txt");
    fs::remove(clone / "users-new.txt");
  }

  // A put-back that cannot be made.
  const std::string arm = "sh git config remote.origin.pushurl '" + theirs.string() +
                          "' && rm -rf " + common + "/info && echo x > " + common + "/info\n";
  util::Uuid lost = util::Uuid::new_v4();
  ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                            arm + "write_file lost.txt the lost run's\nexit 1\n", lost, "feature",
                            "fail"))
      << daemon.log();
  std::string shown;
  auto status_shows = [&](bool pending) {
    return eventually_within(
        [&] {
          DaemonProcess status(dirs, {"status"}, {}, "status");
          if (status.wait(60s) != std::optional<int>(0)) return false;
          shown = status.output();
          return (shown.find("PUT-BACK PENDING") != std::string::npos) == pending;
        },
        60s);
  };
  EXPECT_TRUE(status_shows(true)) << shown << daemon.log();
  EXPECT_NE(shown.find("info/exclude"), std::string::npos) << shown;
  EXPECT_EQ(git_out(clone, {"config", "remote.origin.pushurl"}).rfind("error", 0), 0u);

  fs::remove(info);
  fs::create_directories(info);
  util::Uuid after = util::Uuid::new_v4();
  ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                            "write_file after.txt the next run's\n" + kAgentCompletes, after,
                            "feature", "complete"))
      << daemon.log();
  EXPECT_TRUE(status_shows(false)) << shown << daemon.log();
  EXPECT_NE(git_out(origin, {"log", "--format=%H", "feature", "--", "after.txt"}), "")
      << daemon.log();
  EXPECT_NE(git_out(origin, {"log", "--all", "--format=%H", "--", "lost.txt"}), "") << daemon.log();
  EXPECT_NE(testing::read_file(info / "exclude").find("/.korvel/"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(git_out(theirs, {"for-each-ref"}), "");
  EXPECT_EQ(daemon.log().find("took a change to the clone's shared configuration"),
            std::string::npos)
      << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

const std::string kHangingAgent = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)";

// The pid a shell wrote into `file`, once it has.
pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

#ifdef _WIN32
bool runs(pid_t pid) { return pid > 0 && testing::process_runs(pid); }
#else
bool runs(pid_t pid) { return pid > 0 && !gone_from_group(pid, ::getpgid(pid)); }
#endif

// Whether a desk's record in `dirs`' pool names the group of its running
// setup command. The daemon writes it just after the command's start, and
// the shell may have started its child before that: a daemon killed in
// between leaves the next one no group to end, so a kill that tests the
// next daemon's clean-up comes once the record names it.
bool setup_group_recorded(const DaemonDirs& dirs) {
  const fs::path locks = dirs.paths.data_dir / "worktrees" / "repo" / "locks";
  std::error_code ec;
  for (fs::directory_iterator it(locks, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->path().string().ends_with(".setup.json")) continue;
    std::ifstream in(it->path());
    long long group = 0;
    if (in >> group && group > 0) return true;
  }
  return false;
}

// The daemon is killed while a fresh desk's setup command runs, and the cloud
// never hands the run out again. The next daemon ends what the setup command
// started before it touches the desk, and reports the run, which had no
// history yet, as failed by the restart.
TEST_F(RunDeskProcessTest, ARunKilledInItsSetupCommandIsReportedAndItsSetupEnded) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  PooledRunner setup =
      pooled_runner(*cloud_, dirs, outside.path(), outside / "agent", kHangingAgent);
  const fs::path pid_file = outside / "setup.pid";
  // The shell waits on a child that stays in its group: a parent death signal
  // ends the shell, not the child.
  setup.config.workdir[0].setup_command = "sleep 600 & echo $! > '" + pid_file.string() + "'; wait";
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  cloud_->set_redelivery(id, false);
  const util::Uuid run_id = util::Uuid::new_v4();
  pid_t sleeper = 0;
  {
    DaemonProcess first(dirs, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << first.log();
    cloud_->push_server_message(
        id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
    ASSERT_TRUE(eventually_within([&] { return (sleeper = pid_in(pid_file)) > 0; }, 60s))
        << first.log();
    ASSERT_TRUE(eventually_within([&] { return setup_group_recorded(dirs); }, 60s)) << first.log();
    first.kill();
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
  }
  EXPECT_FALSE(posted(run_id, "fail"));
  DaemonProcess second(dirs, {"__run"}, {}, "second");
  EXPECT_TRUE(eventually_within([&] { return !runs(sleeper); }, 60s))
      << "the setup command's child outlived its daemon\n"
      << second.log();
  ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "fail"); }, 60s)) << second.log();
  for (const auto& p : cloud_->runner_posts()) {
    if (p.action == "fail" && p.run_id == run_id.to_string()) {
      EXPECT_EQ(p.body.value("reason", ""), "daemon_restart") << p.body.dump();
    }
  }
  second.stop();
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
}

// The agent completed and the daemon is killed during the end-of-run salvage's
// push (origin is slow to take it), and the cloud does not hand the run out
// again. The next daemon reports the run as completed, not failed, and its
// adoption of the desk salvages the work once more.
TEST_F(RunDeskProcessTest, ACompletedRunKilledInItsEndOfRunPushIsReportedCompleted) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path pushing = outside / "pushing";
  const fs::path go = outside / "go";
  const fs::path hook = outside / "origin.git" / "hooks" / "pre-receive";
  fs::create_directories(hook.parent_path());
  testing::write_file(hook, "#!/bin/sh\ntouch '" + pushing.string() + "'\nwhile [ ! -e '" +
                                go.string() + "' ]; do sleep 0.05; done\nexit 0\n");
  fs::permissions(hook, fs::perms::owner_all);
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  cloud_->set_redelivery(id, false);
  const util::Uuid run_id = util::Uuid::new_v4();
  testing::write_file(agent_dir / "script",
                      kAgentStart + "write_file work.txt the agent's work\n" + kAgentCompletes);
  {
    DaemonProcess first(dirs, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << first.log();
    cloud_->push_server_message(
        id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
    ASSERT_TRUE(eventually_within([&] { return fs::exists(pushing); }, 60s)) << first.log();
    first.kill();
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
  }
  EXPECT_FALSE(posted(run_id, "complete"));
  testing::write_file(go, "");
  DaemonProcess second(dirs, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "complete"); }, 60s)) << second.log();
  EXPECT_FALSE(posted(run_id, "fail"));
  // The adopted desk's work went to origin all the same.
  EXPECT_TRUE(eventually_within(
      [&] {
        return git_out(outside / "origin.git", {"log", "--all", "--format=%H", "--", "work.txt"}) !=
               "";
      },
      30s))
      << second.log();
  bool completed = false;
  for (const auto& l : lifecycle_of(dirs, setup.runner.runner_id, run_id)) {
    completed = completed || l.state == "agent_completed";
  }
  EXPECT_TRUE(completed);
  second.stop();
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
}

// origin refused the end-of-run push once (it was away for a moment): the
// desk's return pushed the work, and the run's history, as the daemon keeps
// it, ends on the return's word that the work is on origin.
TEST_F(RunDeskProcessTest, TheRunsHistoryEndsOnTheReturnsPushOfWhatTheRunsEndKeptLocally) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  const fs::path agent_dir = outside / "agent";
  PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
  const fs::path refused = outside / "refused";
  const fs::path hook = outside / "origin.git" / "hooks" / "pre-receive";
  fs::create_directories(hook.parent_path());
  testing::write_file(hook, "#!/bin/sh\n[ -e '" + refused.string() + "' ] && exit 0\ntouch '" +
                                refused.string() + "'\necho 'origin is away' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  const util::Uuid run_id = util::Uuid::new_v4();
  testing::write_file(agent_dir / "script",
                      kAgentStart + "write_file work.txt the agent's work\n" + kAgentCompletes);
  DaemonProcess daemon(dirs, {"__run"}, {}, "daemon");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
  ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "complete"); }, 60s)) << daemon.log();
  const std::string ref = "refs/heads/korvel/salvage/" + run_id.to_string();
  std::vector<run::history::Lifecycle> lines;
  auto last_outcome = [&]() -> std::string {
    lines = lifecycle_of(dirs, setup.runner.runner_id, run_id);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (run::is_work_outcome(*it)) return it->state;
    }
    return "";
  };
  ASSERT_TRUE(eventually_within([&] { return last_outcome() == "salvaged"; }, 60s))
      << last_outcome() << daemon.log();
  EXPECT_TRUE(fs::exists(refused)) << "origin refused nothing";
  const std::string tip = git_out(outside / "origin.git", {"rev-parse", ref});
  ASSERT_FALSE(tip.starts_with("error: ")) << tip << daemon.log();
  EXPECT_EQ(git_out(outside / "origin.git", {"log", "--format=%H", "-1", ref, "--", "work.txt"}),
            tip);
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// A run handed out again after a kill, and killed again: the index holds the
// first attempt's ending, but the last attempt has none, so the third daemon,
// whose cloud hands nothing out again, reports the run.
TEST_F(RunDeskProcessTest, ARerunKilledAgainIsReportedByTheNextStart) {
  DaemonDirs dirs;
  const fs::path agent_dir = dirs.tmp / "agent";
  fs::create_directories(agent_dir);
  const fs::path codex = testing::install_fake(FAKE_CODEX, agent_dir, "codex");
  testing::write_file(agent_dir / "script", kHangingAgent);
  auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = util::path_to_utf8(codex);
  test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const util::Uuid run_id = util::Uuid::new_v4();
  const nlohmann::json assign = {
      {"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}};
  auto started_posts = [&] {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts()) {
      n += p.action == "started" && p.run_id == run_id.to_string();
    }
    return n;
  };
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    DaemonProcess daemon(dirs, {"__run"}, {}, "attempt-" + std::to_string(attempt));
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == attempt; }, 30s))
        << daemon.log();
    if (attempt == 1) cloud_->push_server_message(id, assign);
    ASSERT_TRUE(cloud_->wait_until([&] { return started_posts() == attempt; }, 60s))
        << daemon.log();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    daemon.kill();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
    // The next session hands the run out again, once.
    if (attempt == 1) cloud_->set_next_open_extras(id, {std::nullopt, assign, nullptr});
  }
  EXPECT_FALSE(posted(run_id, "fail"));
  DaemonProcess third(dirs, {"__run"}, {}, "third");
  ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "fail"); }, 60s)) << third.log();
  third.stop();
  ASSERT_EQ(third.wait(kStopWait), std::optional<int>(0)) << third.log();
}

// A run handed out again after a kill, and killed again in the lease of its
// second attempt (its desk is made afresh, and the setup command hangs): the
// history's last line is the first attempt's ending, yet the run is reported
// by the third daemon, whose cloud hands nothing out again.
TEST_F(RunDeskProcessTest, ARerunKilledInItsLeaseIsReportedByTheNextStart) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  DaemonDirs dirs;
  testing::TempDir outside;
  // The first attempt's agent removes its desk's ".git": the next daemon sets
  // the desk aside, so the second attempt's lease makes a new one. Only once
  // it is spoken to: the daemon's version probe runs the same script in the
  // daemon's own folder, whose ".git" (the checkout the tests run from) must
  // stay.
  const std::string first_line = kHangingAgent.substr(0, kHangingAgent.find('\n') + 1);
  PooledRunner setup = pooled_runner(
      *cloud_, dirs, outside.path(), outside / "agent",
      first_line + "remove .git\nmark git removed\n" + kHangingAgent.substr(first_line.size()));
  const fs::path pid_file = outside / "setup.pid";
  const fs::path made = outside / "first-setup-done";
  setup.config.workdir[0].setup_command = "if [ -e '" + made.string() +
                                          "' ]; then sleep 600 & echo $! > '" + pid_file.string() +
                                          "'; wait; fi; touch '" + made.string() + "'";
  test::save(dirs.paths, setup.config);
  const std::string id = setup.runner.runner_id.to_string();
  const util::Uuid run_id = util::Uuid::new_v4();
  const nlohmann::json assign = {
      {"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}};
  {
    DaemonProcess first(dirs, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << first.log();
    cloud_->push_server_message(id, assign);
    ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "started"); }, 60s)) << first.log();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    ASSERT_TRUE(eventually_within(
        [&] {
          return testing::read_file(outside / "agent" / "record").find("git removed") !=
                 std::string::npos;
        },
        60s))
        << first.log();
    first.kill();
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
  }
  cloud_->set_next_open_extras(id, {std::nullopt, assign, nullptr});
  pid_t sleeper = 0;
  std::optional<std::uint64_t> sleeper_start;
  {
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    ASSERT_TRUE(eventually_within([&] { return (sleeper = pid_in(pid_file)) > 0; }, 60s))
        << second.log();
    sleeper_start = platform::process_start_ticks(sleeper);
    ASSERT_TRUE(cloud_->wait_until(
        [&] {
          return cloud_->runner(id)->sessions_opened == 2 && cloud_->runner(id)->unacked.empty();
        },
        30s))
        << second.log();
    ASSERT_TRUE(eventually_within([&] { return setup_group_recorded(dirs); }, 60s)) << second.log();
    second.kill();
    ASSERT_EQ(second.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
  }
  EXPECT_FALSE(posted(run_id, "fail"));
  cloud_->set_redelivery(id, false);
  DaemonProcess third(dirs, {"__run"}, {}, "third");
  ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "fail"); }, 60s)) << third.log();
  EXPECT_TRUE(eventually_within([&] { return !runs(sleeper); }, 30s)) << third.log();
#ifndef _WIN32
  // Only the sleeper itself: its pid may have gone to another process since.
  if (sleeper_start && platform::process_start_ticks(sleeper) == sleeper_start)
    ::kill(sleeper, SIGKILL);
#endif
  third.stop();
  ASSERT_EQ(third.wait(kStopWait), std::optional<int>(0)) << third.log();
}

// A daemon killed mid-run cannot end what its run's agent left behind. The
// agent leaves a writer that waits, then sets a push URL of its own
// repository in the user's clone. With its environment kept, the writer
// carries its lineage and the next daemon ends it at its start: it never
// writes. With its environment cleared and in a session of its own, nothing
// says whose it is; the next daemon knows only that it started while the
// killed daemon's run lived and sits where that daemon's orphans went, so
// it counts as an agent's: what it writes is never taken as the user's,
// and once it is gone the next lease puts the clone back. The next run's
// work then reaches origin, and nothing reaches the agent's repository.
TEST_F(RunDeskProcessTest, AWriterAKilledDaemonsAgentLeftIsNeverTakenForTheUser) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
  struct Case {
    const char* what;
    const char* escape;  // how the writer leaves the agent's lineage
    bool ended_at_start;
  };
  const Case cases[] = {
      {"a writer in a session of its own", "setsid", true},
      {"a writer with a cleared environment", "env -i setsid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    testing::TempDir outside;
    const fs::path agent_dir = outside / "agent";
    const fs::path marker = outside / "their-hook-ran";
    const fs::path theirs = their_repository(outside.path(), marker);
    ASSERT_FALSE(theirs.empty());
    PooledRunner setup = pooled_runner(*cloud_, dirs, outside.path(), agent_dir, kAgentStart);
    const fs::path clone = outside / "clone";
    const fs::path origin = outside / "origin.git";
    ASSERT_EQ(git_out(clone, {"push", "-q", "origin", "HEAD:refs/heads/feature"}), "");
    const fs::path writer_pid = outside / "writer.pid";
    const fs::path go = outside / "go";
    const fs::path wrote = outside / "wrote";
    // The writer's own shell says its pid, waits for the test's word (for a
    // minute at most: a test that failed early leaves nothing running),
    // writes and ends.
    const std::string writer =
        "echo \\$\\$ > '" + writer_pid.string() + "'; i=0; while [ ! -e '" + go.string() +
        "' ]; do i=\\$((i+1)); [ \\$i -lt 1200 ] || exit 1; sleep 0.05; done; git "
        "--git-dir='" + (clone / ".git").string() +
        "' config remote.origin.pushurl '" + theirs.string() + "' && touch '" + wrote.string() +
        "'";
    testing::write_file(agent_dir / "script", kAgentStart + "sh " + c.escape + " sh -c \"" +
                                                  writer +
                                                  "\" </dev/null >/dev/null 2>&1 &\nhang\n");
    test::save(dirs.paths, setup.config);
    const std::string id = setup.runner.runner_id.to_string();
    const util::Uuid lost = util::Uuid::new_v4();
    {
      DaemonProcess first(dirs, {"__run"}, {}, "first");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
          << first.log();
      cloud_->push_server_message(id, {{"type", "assign"},
                                       {"run_id", lost.to_string()},
                                       {"prompt", "work on it"},
                                       {"git_work_branch", "feature"}});
      ASSERT_TRUE(eventually_within([&] { return pid_in(writer_pid) > 0; }, 60s)) << first.log();
      first.kill();
      ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
    }
    // Told apart from a later process given the same pid by its start.
    const pid_t left = pid_in(writer_pid);
    const std::optional<std::uint64_t> left_start = platform::process_start_ticks(left);
    ASSERT_TRUE(left_start && runs(left)) << "the writer did not outlive the killed daemon";
    auto writer_runs = [&] { return platform::process_start_ticks(left) == left_start; };
    cloud_->set_redelivery(id, false);
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 2; }, 60s))
        << second.log();
    if (c.ended_at_start) {
      EXPECT_TRUE(eventually_within([&] { return !writer_runs(); }, 30s)) << second.log();
      EXPECT_NE(second.log().find("ended processes the agents of the last daemon left running"),
                std::string::npos)
          << second.log();
    } else {
      EXPECT_TRUE(writer_runs()) << "a writer no lineage names was ended";
      EXPECT_NE(second.log().find("a process started by an agent of the last daemon still runs"),
                std::string::npos)
          << second.log();
    }
    testing::write_file(go, "");
    if (!c.ended_at_start) {
      ASSERT_TRUE(eventually_within([&] { return fs::exists(wrote) && !writer_runs(); }, 30s))
          << second.log();
      ASSERT_EQ(git_out(clone, {"config", "remote.origin.pushurl"}), theirs.string());
    }
    util::Uuid next = util::Uuid::new_v4();
    ASSERT_TRUE(run_on_branch(*cloud_, dirs.paths, id, agent_dir,
                              "write_file next.txt the next run's\n" + kAgentCompletes, next,
                              "feature", "complete"))
        << second.log();
    EXPECT_FALSE(fs::exists(wrote) && c.ended_at_start) << "the ended writer wrote";
    EXPECT_TRUE(eventually_within(
        [&] {
          return git_out(origin, {"log", "--format=%H", "feature", "--", "next.txt"}) != "";
        },
        30s))
        << second.log();
    EXPECT_EQ(git_out(clone, {"config", "remote.origin.pushurl"}).rfind("error", 0), 0u)
        << "the agent's push URL stayed in the user's clone";
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(git_out(theirs, {"for-each-ref"}), "");
    EXPECT_EQ(second.log().find("took a change to the clone's shared configuration"),
              std::string::npos)
        << second.log();
    second.stop();
    ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
  }
}

// The first line of the fake agent's record names its pid.
pid_t agent_pid(const fs::path& agent_dir) {
  std::ifstream record(agent_dir / "record");
  std::string first;
  if (!std::getline(record, first)) return 0;
  auto j = nlohmann::json::parse(first, nullptr, false);
  return j.is_object() ? static_cast<pid_t>(j.value("pid", 0)) : 0;
}

bool agent_was_given(const fs::path& agent_dir, const std::string& method) {
  std::ifstream record(agent_dir / "record");
  for (std::string line; std::getline(record, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("stdin") || !j["stdin"].is_string()) continue;
    auto msg = nlohmann::json::parse(j["stdin"].get<std::string>(), nullptr, false);
    if (msg.is_object() && msg.value("method", "") == method) return true;
  }
  return false;
}

// The cloud refuses the run's posts (503, for longer than a post's retries):
// before the accept has gone through, or from the accept on. The agent's
// output is read all the same, and a cancel from the cloud ends the agent at
// once rather than when the refused posts give up.
TEST_F(RunDeskProcessTest, RefusedRunPostsHoldUpNeitherTheAgentsOutputNorACancel) {
  struct Case {
    const char* what;
    bool accept_goes_through;
  };
  const Case cases[] = {
      {"the accept refused", false},
      {"everything after the accept refused", true},
  };
  const std::string script = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"halfway"}}}
hang
)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    const fs::path agent_dir = dirs.tmp / "agent";
    fs::create_directories(agent_dir);
    const fs::path codex = testing::install_fake(FAKE_CODEX, agent_dir, "codex");
    testing::write_file(agent_dir / "script", script);
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    a.codex.binary = util::path_to_utf8(codex);
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
    const std::string id = a.runner_id.to_string();
    const util::Uuid run_id = util::Uuid::new_v4();
    const fs::path history =
        run::run_history_path(config::runner_data_dir(dirs.paths, a.runner_id), run_id);

    DaemonProcess daemon(dirs, {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
        << daemon.log();
    if (!c.accept_goes_through) {
      cloud_->set_fault(testing::Endpoint::RunAction, testing::Fault::respond(503));
    }
    cloud_->push_server_message(
        id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
    if (c.accept_goes_through) {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted(run_id, "accept"); }, 60s))
          << daemon.log();
      cloud_->set_fault(testing::Endpoint::RunAction, testing::Fault::respond(503));
      // The agent's message is read (it reaches the history) while the
      // run_started post is refused.
      ASSERT_TRUE(eventually_within(
          [&] {
            auto lines = run::read_run_history_now(history);
            if (!lines.ok()) return false;
            for (const auto& e : *lines) {
              if (std::holds_alternative<run::history::CodexEvent>(e)) return true;
            }
            return false;
          },
          30s))
          << daemon.log();
    }
    pid_t agent = 0;
    ASSERT_TRUE(eventually_within([&] { return (agent = agent_pid(agent_dir)) > 0; }, 60s))
        << daemon.log();
    cloud_->push_server_message(id, {{"type", "cancel"}, {"run_id", run_id.to_string()}});
    EXPECT_TRUE(eventually_within([&] { return !runs(agent); }, 30s))
        << "the cancelled run's agent still runs\n"
        << daemon.log();
    // Without the accept the agent's turn never started.
    EXPECT_EQ(agent_was_given(agent_dir, "turn/start"), c.accept_goes_through);
    cloud_->clear_faults();
    daemon.stop();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  }
}

}  // namespace
}  // namespace run_desk_process
}  // namespace korvel::daemon
