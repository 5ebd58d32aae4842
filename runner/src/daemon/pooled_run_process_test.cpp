// A run from the cloud's assignment to a pushed branch, with `korvel __run` as
// a real process (korvel.exe under wine on Windows), the fake Codex as the
// agent, real git and a bare origin: the walk every platform must make.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "config/paths.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "run/history.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/git_fixture.h"
#include "util/path_text.h"

namespace korvel::daemon {
namespace pooled_run_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonDirs;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A pooled runner "alpha" with one desk is assigned a run on a work branch;
// the agent writes a file and completes. The desk was leased, the work is
// committed on the run's branch and that branch is in the bare origin, the
// run's history opens with its header and closes with a "completed" footer,
// and `korvel status` shows the runner idle again.
TEST(PooledRunProcess, AnAssignedRunLeasesADeskCompletesAndPushesItsBranch) {
  testing::FakeCloudOptions options;
  options.poll_hold = 500ms;
  testing::FakeCloud cloud(options);
  ASSERT_TRUE(cloud.start().ok());
  DaemonDirs dirs;
  const fs::path root = dirs.tmp / "repos";
  const fs::path agent_dir = dirs.tmp / "agent";
  fs::create_directories(agent_dir);
  const fs::path codex = testing::install_fake(FAKE_CODEX, agent_dir, "codex");
  testing::write_file(agent_dir / "script", R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
write_file work.txt the agent's work
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  // The run's work branch is on origin, as the cloud's branches are.
  const std::string branch = "korvel/pooled-run";
  ASSERT_TRUE(testing::make_repo(root / "seed").ok());
  ASSERT_TRUE(testing::git_sync(root / "seed", {"branch", branch}).ok());
  ASSERT_TRUE(testing::make_bare_origin(root / "seed", root / "origin.git").ok());
  const auto cloned =
      testing::git_sync(root, {"clone", "-q", util::path_to_utf8(root / "origin.git"), "clone"});
  ASSERT_TRUE(cloned.ok()) << cloned.error().full();

  config::RunnerConfig runner = test::enrolled_runner(cloud, dirs.paths, "alpha");
  runner.codex.binary = util::path_to_utf8(codex);
  runner.workdir = "repo";
  config::WorkdirConfig wd;
  wd.name = "repo";
  wd.path = root / "clone";
  wd.pool_size = 1;
  config::Config config = test::config_for(cloud.base_url(), {runner});
  config.workdir.push_back(wd);
  test::save(dirs.paths, config);
  const std::string id = runner.runner_id.to_string();

  DaemonProcess daemon(dirs, {"__run"});
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.runner(id)->sessions_opened == 1; }, 60s))
      << daemon.log();
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud.push_server_message(id, {{"type", "assign"},
                                 {"run_id", run_id.to_string()},
                                 {"prompt", "work on it"},
                                 {"git_work_branch", branch}});
  std::string final_action;
  ASSERT_TRUE(cloud.wait_until(
      [&] {
        for (const auto& p : cloud.runner_posts()) {
          if (p.run_id != run_id.to_string()) continue;
          if (p.action == "complete" || p.action == "fail") final_action = p.action;
        }
        return !final_action.empty();
      },
      120s))
      << daemon.log();
  EXPECT_EQ(final_action, "complete") << daemon.log();
  // The agent ran in a desk leased from the pool (its version probe aside).
  std::optional<fs::path> cwd;
  std::istringstream record(testing::read_file(agent_dir / "record"));
  for (std::string line; !cwd && std::getline(record, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("cwd") && j["argv"] != nlohmann::json::array({"--version"}))
      cwd = util::path_from_utf8(j["cwd"].get<std::string>());
  }
  ASSERT_TRUE(cwd) << testing::read_file(agent_dir / "record");
  EXPECT_TRUE(fs::equivalent(cwd->parent_path(), dirs.paths.data_dir / "worktrees" / "repo"))
      << util::path_to_utf8(*cwd);
  EXPECT_TRUE(util::path_to_utf8(cwd->filename()).starts_with("wt-")) << util::path_to_utf8(*cwd);

  // The runner is idle again, as the status command shows it: the run's end
  // (its history closed, its branch pushed) is over.
  std::string shown;
  ASSERT_TRUE(eventually_within(
      [&] {
        DaemonProcess status(dirs, {"status"}, {}, "status");
        if (status.wait(60s) != std::optional<int>(0)) return false;
        shown = status.output();
        return contains(shown, "alpha — Idle") && contains(shown, "    idle\n");
      },
      60s))
      << shown << daemon.log();
  // The run's history: its header first, its footer last.
  const fs::path history =
      run::run_history_path(config::runner_data_dir(dirs.paths, runner.runner_id), run_id);
  auto entries = run::read_run_history_now(history);
  ASSERT_TRUE(entries.ok()) << entries.error().full();
  ASSERT_GE(entries->size(), 2u);
  const auto* header = std::get_if<run::history::Header>(&entries->front());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->run_id, run_id);
  EXPECT_EQ(header->prompt_preview, "work on it");
  const auto* footer = std::get_if<run::history::Footer>(&entries->back());
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->final_status, "completed");

  const auto pushed = testing::git_sync(
      root / "origin.git", {"log", "--format=%s", "refs/heads/" + branch, "--", "work.txt"});
  ASSERT_TRUE(pushed.ok()) << pushed.error().full() << daemon.log();
  EXPECT_TRUE(contains(*pushed, "salvaged")) << *pushed;

  daemon.stop();
  EXPECT_EQ(daemon.wait(60s), std::optional<int>(0)) << daemon.log();
  cloud.stop();
}

}  // namespace
}  // namespace pooled_run_process
}  // namespace korvel::daemon
