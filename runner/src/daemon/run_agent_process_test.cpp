// A run's agent behind `korvel __run` as a real process: what a stop, a kill
// and a disconnect of the daemon leave of it, and what reaches the log.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "config/paths.h"
#include "daemon/run_process_test_util.h"
#include "ipc/client.h"
#include "platform/process/process_group.h"
#include "run/history.h"
#include "run/recovery.h"
#include "run/runs_index.h"
#include "testing/support/git_fixture.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

TEST_F(RunProcessTest, SigtermWithARunInFlightReportsDaemonRestartAndStopsTheAgent) {
  // A Codex stand-in that starts its turn and then works forever.
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  fake_codex_in(agent_dir, R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)");
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = (agent_dir / "codex").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));

  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
  auto posted = [&](const std::string& action) {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.run_id == run_id.to_string()) return true;
    }
    return false;
  };
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("started"); }, 30s)) << daemon.log();
  std::ifstream record(agent_dir / "record");
  std::string first;
  std::getline(record, first);
  const pid_t agent = nlohmann::json::parse(first).value("pid", 0);
  ASSERT_GT(agent, 0);

  daemon.signal(SIGTERM);
  const std::optional<int> status = daemon.wait(15s);
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_EQ(*status, 0) << daemon.log();
  EXPECT_TRUE(posted("fail")) << daemon.log();
  for (const auto& p : cloud_->runner_posts()) {
    if (p.action == "fail") {
      EXPECT_EQ(p.body.value("reason", ""), "daemon_restart");
    }
  }
  // The agent's process is gone, and nothing the daemon started is left.
  EXPECT_NE(::kill(agent, 0), 0);
  EXPECT_TRUE(no_children_left());
}

// A daemon killed (SIGKILL) mid-run, then a second daemon on the same
// folders: the run is closed in the runner's record at once, the old agent's
// group goes, and the cloud hears of the run, unless it hands the run out
// again, in which case the run runs again to its end.
TEST_F(RunProcessTest, ARunLostToAKilledDaemonIsClosedOrRunAgainAfterTheRestart) {
  struct Case {
    const char* what;
    bool pooled;     // a [[workdir]] desk, or the runner's own folder
    bool redeliver;  // the next session open hands the run out again
  };
  const Case cases[] = {
      {"the runner's own folder, not handed out again", false, false},
      {"a pooled desk, not handed out again", true, false},
      {"a pooled desk, handed out again on open", true, true},
  };
  const std::string hanging = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
grandchild 600000
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"halfway"}}}
hang
)";
  const std::string finishing = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m2","text":"done"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    const std::filesystem::path agent_dir = dirs.tmp / "agent";
    fake_codex_in(agent_dir, hanging);
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    a.codex.binary = (agent_dir / "codex").string();
    config::Config config = test::config_for(cloud_->base_url(), {});
    if (c.pooled) {
      ASSERT_TRUE(testing::make_repo(dirs.tmp / "seed").ok());
      ASSERT_TRUE(testing::make_bare_origin(dirs.tmp / "seed", dirs.tmp / "origin.git").ok());
      ASSERT_TRUE(testing::git_sync(dirs.tmp.path(),
                                    {"clone", "-q", (dirs.tmp / "origin.git").string(), "clone"})
                      .ok());
      config::WorkdirConfig wd;
      wd.name = "repo";
      wd.path = dirs.tmp / "clone";
      wd.pool_size = 1;
      config.workdir.push_back(wd);
      a.workdir = "repo";
    } else {
      ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    }
    config.runner = {a};
    test::save(dirs.paths, config);
    const std::string id = a.runner_id.to_string();
    const std::filesystem::path runner_dir = config::runner_data_dir(dirs.paths, a.runner_id);
    const util::Uuid run_id = util::Uuid::new_v4();
    auto posted = [&](const std::string& action) {
      for (const auto& p : cloud_->runner_posts()) {
        if (p.action == action && p.run_id == run_id.to_string()) return true;
      }
      return false;
    };

    long pgid = 0, grandchild = 0;
    {
      DaemonProcess first(dirs, {"__run"}, {}, "first");
      ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
          << first.log();
      cloud_->push_server_message(
          id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
      ASSERT_TRUE(eventually_within(
          [&] {
            std::ifstream in(agent_dir / "record");
            for (std::string line; std::getline(in, line);) {
              auto j = nlohmann::json::parse(line, nullptr, false);
              if (!j.is_object()) continue;
              if (j.contains("pgid")) pgid = j["pgid"].get<long>();
              if (j.contains("grandchild")) grandchild = j["grandchild"].get<long>();
            }
            return pgid > 0 && grandchild > 0;
          },
          60s))
          << first.log();
      ASSERT_TRUE(cloud_->wait_until([&] { return posted("started"); }, 60s)) << first.log();
      // The message is in the history before the kill.
      const auto history_file = run::run_history_path(runner_dir, run_id);
      ASSERT_TRUE(eventually_within(
          [&] {
            auto lines = run::read_run_history_now(history_file);
            if (!lines.ok()) return false;
            for (const auto& e : *lines) {
              if (std::holds_alternative<run::history::CodexEvent>(e)) return true;
            }
            return false;
          },
          30s));
      // The cloud has the assignment's acknowledgement: only a redelivery on
      // the next open hands the run out again.
      ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s))
          << first.log();
      first.signal(SIGKILL);
      ASSERT_EQ(first.wait(kStopWait), std::optional<int>(128 + SIGKILL));
    }
    EXPECT_FALSE(gone_from_group(grandchild, pgid)) << "nothing of the agent outlived the kill";
    EXPECT_FALSE(posted("fail"));

    if (c.redeliver) {
      testing::write_file(agent_dir / "script", finishing);
      nlohmann::json assign = {
          {"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}};
      cloud_->set_next_open_extras(id, {std::nullopt, assign, nullptr});
    }
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    // The old agent's group goes at the start, before any session.
    EXPECT_TRUE(eventually_within([&] { return gone_from_group(grandchild, pgid); }, 60s))
        << "the lost run's agent group still runs\n"
        << second.log();
    if (c.redeliver) {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted("complete"); }, 60s)) << second.log();
      EXPECT_FALSE(posted("fail")) << second.log();
    } else {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted("fail"); }, 60s)) << second.log();
      for (const auto& p : cloud_->runner_posts()) {
        if (p.action == "fail" && p.run_id == run_id.to_string()) {
          EXPECT_EQ(p.body.value("reason", ""), "daemon_restart") << p.body.dump();
        }
      }
    }

    // Each attempt's header has its footer, the last one the run's ending.
    auto history = run::read_run_history_now(run::run_history_path(runner_dir, run_id));
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->empty());
    std::size_t headers = 0, footers = 0;
    for (const auto& e : *history) {
      headers += std::holds_alternative<run::history::Header>(e);
      footers += std::holds_alternative<run::history::Footer>(e);
    }
    EXPECT_EQ(headers, c.redeliver ? 2u : 1u);
    EXPECT_EQ(footers, headers);
    const auto* footer = std::get_if<run::history::Footer>(&history->back());
    ASSERT_NE(footer, nullptr) << "the history does not end with its footer";
    EXPECT_EQ(footer->final_status, c.redeliver ? "completed" : "failed");
    auto index = run::load_runs_index(runner_dir);
    ASSERT_TRUE(index.ok());
    ASSERT_EQ(index->runs.count(run_id), 1u);
    EXPECT_EQ(index->runs.at(run_id).status, c.redeliver ? "completed" : "failed");
    EXPECT_FALSE(std::filesystem::exists(run::run_agent_record_path(runner_dir)));

    second.signal(SIGTERM);
    ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
    // What the daemon killed as it stopped (a git of the desk's return) may
    // still be dying, re-parented to this process: none of it may run on.
    EXPECT_TRUE(no_children_left());
  }
}

// Neither a run's end nor the daemon's stop leaves running what an agent
// started in a session of its own: a double-forked sleeper escapes the
// agent's process group, is orphaned at once, and must still go, reaped
// rather than left a zombie. So must one that also cleared its environment
// (`env -i setsid`), which then says nothing of whose it is: the daemon
// adopted it while the run lived.
TEST_F(RunProcessTest, WhatAnAgentStartedInASessionOfItsOwnGoesWithTheRunAndWithTheDaemon) {
  enum class End { RunCompletes, DaemonStops };
  enum class Escape { NewSession, ClearedEnvironment };
  const struct {
    const char* name;
    End end;
    Escape escape;
  } cases[] = {
      {"the run completes", End::RunCompletes, Escape::NewSession},
      {"the daemon stops", End::DaemonStops, Escape::NewSession},
      {"the run completes, environment cleared", End::RunCompletes, Escape::ClearedEnvironment},
      {"the daemon stops, environment cleared", End::DaemonStops, Escape::ClearedEnvironment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    const std::filesystem::path agent_dir = dirs.tmp / "agent";
    // The agent serves only once the test has seen its sleeper alive: a run
    // that completed first would end the sleeper before it was seen.
    const std::filesystem::path go = dirs.tmp / "go";
    // The cleared one tells its pid in a file named after the agent's.
    const std::string leave = c.escape == Escape::NewSession
                                  ? std::string("orphan_sleeper 300")
                                  : "sh env -i setsid sh -c 'echo $$ > " +
                                        (dirs.tmp / "sleeper-").string() +
                                        "'$PPID'; exec sleep 300' </dev/null >/dev/null 2>&1 &";
    fake_codex_in(agent_dir, leave + "\nwait_file " + go.string() + "\nserve\n");
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    a.codex.binary = (agent_dir / "codex").string();
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));

    DaemonProcess daemon(dirs, {"__run"});
    const std::string id = a.runner_id.to_string();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
        << daemon.log();
    const util::Uuid run_id = util::Uuid::new_v4();
    // "slow" keeps the turn running until the daemon stops; any other prompt
    // is answered and the turn completes.
    const std::string prompt = c.end == End::RunCompletes ? "say hello" : "slow";
    cloud_->push_server_message(
        id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", prompt}});
    pid_t sleeper = 0;
    auto record = [&] {
      std::ifstream in(agent_dir / "record");
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The daemon also runs the program once as `codex --version` (its version
    // probe), which runs the same script and takes its own sleeper with it
    // when it ends: only the sleeper of the agent that serves the run counts.
    ASSERT_TRUE(eventually_within(
        [&] {
          std::set<pid_t> probes;
          std::istringstream in(record());
          for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("argv") && j["argv"] == nlohmann::json::array({"--version"})) {
              probes.insert(j["pid"].get<pid_t>());
            }
            if (j.contains("sleeper") && probes.count(j["by"].get<pid_t>()) == 0) {
              sleeper = j["sleeper"].get<pid_t>();
            }
            if (j.contains("argv") && j["argv"] != nlohmann::json::array({"--version"})) {
              std::ifstream told(dirs.tmp / ("sleeper-" + std::to_string(j["pid"].get<pid_t>())));
              long pid = 0;
              if (c.escape == Escape::ClearedEnvironment && (told >> pid)) {
                sleeper = static_cast<pid_t>(pid);
              }
            }
          }
          return sleeper > 0;
        },
        30s))
        << record() << daemon.log();
    // Gone, and not even a zombie: whoever ended up its parent reaped it. Its
    // pid given to another process since counts as gone too.
    const std::optional<std::uint64_t> sleeper_start = platform::process_start_ticks(sleeper);
    auto gone = [sleeper, sleeper_start] {
      ::waitpid(sleeper, nullptr, WNOHANG);  // ours once the daemon has exited
      if (::kill(sleeper, 0) != 0) return true;
      const std::optional<std::uint64_t> now = platform::process_start_ticks(sleeper);
      return now.has_value() && now != sleeper_start;
    };
    // The go-ahead comes before the check, so a failing check leaves no agent waiting.
    const bool ran = !gone();
    testing::write_file(go, "");
    ASSERT_TRUE(ran) << "the sleeper " << sleeper << " never ran\n" << record() << daemon.log();
    auto posted = [&](const std::string& action) {
      for (const auto& p : cloud_->runner_posts()) {
        if (p.action == action && p.run_id == run_id.to_string()) return true;
      }
      return false;
    };
    if (c.end == End::RunCompletes) {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted("complete"); }, 30s)) << daemon.log();
      EXPECT_TRUE(eventually_within(gone, 10s)) << "the sleeper outlived its run\n"
                                                <<
          [&] {
            std::ifstream st("/proc/" + std::to_string(sleeper) + "/stat");
            return std::string(std::istreambuf_iterator<char>(st), {});
          }() << daemon.log();
    } else {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted("started"); }, 30s)) << daemon.log();
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
    EXPECT_TRUE(eventually_within(gone, 10s)) << "the sleeper outlived the daemon\n"
                                              << daemon.log();
    if (!gone()) ::kill(sleeper, SIGKILL);
    EXPECT_EQ(children_left_running(), "") << record() << daemon.log();
  }
}

// What an agent writes to its standard error, or to its output as no frame
// of its protocol, reaches the daemon's log with its control characters
// escaped: no NUL, no terminal escape sequence.
TEST_F(RunProcessTest, AnAgentsStderrAndStrayOutputReachTheDaemonLogEscaped) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  const std::string nul(1, '\0');
  fake_codex_in(agent_dir, "stderr \x1b]0;retitled\x07 err-marker \x1b[2J" + nul + "end\n" +
                               // ESC [ 2 J "out-marker" NUL: no JSON frame
                               "emit_bytes 1b5b324a6f75742d6d61726b657200\n"
                               "serve\n");
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = (agent_dir / "codex").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));

  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "say hello"}});
  ASSERT_TRUE(eventually_within(
      [&] {
        const std::string log = daemon.log();
        return log.find("err-marker") != std::string::npos &&
               log.find("out-marker") != std::string::npos;
      },
      30s))
      << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape sequence reached the log";
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL reached the log";
  EXPECT_EQ(log.find('\x07'), std::string::npos) << "a BEL reached the log";
  EXPECT_NE(log.find("\\u{1b}]0;retitled\\u{7} err-marker \\u{1b}[2J\\u{0}end"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\\u{1b}[2Jout-marker\\u{0}"), std::string::npos) << log;
}

// A runner disconnected over the socket posts nothing while it is: its run
// goes on (the agent finishes its turn) and what the run sends waits, to go
// out once the runner is reconnected.
TEST_F(RunProcessTest, ADisconnectedRunnersPostsWaitAndGoOutOnReconnect) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  fake_codex_in(agent_dir, R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
wait_file )" + (agent_dir / "go").string() +
                               R"(
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m2","text":"done"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = (agent_dir / "codex").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::filesystem::path runner_dir = config::runner_data_dir(dirs_.paths, a.runner_id);

  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
  auto posted = [&](const std::string& action) {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.run_id == run_id.to_string()) return true;
    }
    return false;
  };
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("started"); }, 30s)) << daemon.log();

  // A session loop caught between two steps misses a signal: ask again until
  // the cloud sees the change.
  auto ask_until = [&](ipc::Request request, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto reply = call_over_ipc(dirs_.paths, request);
      if (!reply || ipc::result_name(*reply) != "ack") return false;
      if (cloud_->wait_until(done, 5s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(ask_until(ipc::request::RunnerDisconnect{}, [&] {
    return !cloud_->runner(id)->session_id.has_value();
  })) << daemon.log();
  testing::write_file(agent_dir / "go", "");
  // The run ends on this side while the runner is disconnected.
  ASSERT_TRUE(eventually_within(
      [&] {
        auto index = run::load_runs_index(runner_dir);
        return index.ok() && index->runs.count(run_id) == 1;
      },
      30s))
      << daemon.log();
  EXPECT_EQ(run::load_runs_index(runner_dir)->runs.at(run_id).status, "completed");
  EXPECT_FALSE(posted("complete")) << "a disconnected runner posted\n" << daemon.log();

  ASSERT_TRUE(ask_until(ipc::request::RunnerReconnect{}, [&] {
    return cloud_->runner(id)->session_id.has_value();
  })) << daemon.log();
  EXPECT_TRUE(cloud_->wait_until([&] { return posted("complete"); }, 30s)) << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

}  // namespace
}  // namespace korvel::daemon
