// `korvel __run` as a real process against the fake cloud on 127.0.0.1: its
// start, its refusals, its stop, its socket and the runners the cloud creates.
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
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "config/config_file.h"
#include "config/paths.h"
#include "config/render_config.h"
#include "daemon/run_process_test_util.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

TEST_F(RunProcessTest, OpensOneSessionPerRunnerAndExitsCleanlyOnSigterm) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  const auto b = test::enrolled_runner(*cloud_, dirs_.paths, "beta");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a, b}));

  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_GT(daemon.pid(), 0);
  for (const auto& r : {a, b}) {
    const std::string id = r.runner_id.to_string();
    ASSERT_TRUE(cloud_->wait_until(
        [&] {
          auto v = cloud_->runner(id);
          return v && v->sessions_opened == 1 && !v->last_heartbeat.is_null();
        },
        20s))
        << r.name << "\n"
        << daemon.log();
    const auto view = cloud_->runner(id);
    EXPECT_FALSE(view->last_hello.value("host_label", "").empty()) << view->last_hello.dump();
    EXPECT_EQ(view->last_hello.value("status", ""), "idle") << view->last_hello.dump();
    EXPECT_EQ(view->last_heartbeat.value("approvals_pending", -1), 0)
        << view->last_heartbeat.dump();
  }

  // A cancel for a run this daemon never started is answered at once.
  const util::Uuid stray = util::Uuid::new_v4();
  const std::string cancel = cloud_->push_server_message(
      a.runner_id.to_string(), {{"type", "cancel"}, {"run_id", stray.to_string()}});
  EXPECT_TRUE(cloud_->wait_until(
      [&] {
        for (const auto& p : cloud_->runner_posts()) {
          if (p.action == "cancelled" && p.run_id == stray.to_string()) return true;
        }
        return false;
      },
      10s));

  daemon.signal(SIGTERM);
  const std::optional<int> status = daemon.wait(10s);
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_EQ(*status, 0) << daemon.log();
  EXPECT_TRUE(no_children_left());
}

// A second daemon on the same folders, whatever its $XDG_RUNTIME_DIR, exits 1
// naming the first before it prepares a runner; the first keeps its session,
// and a client whose $XDG_RUNTIME_DIR differs from the daemon's still finds it.
TEST_F(RunProcessTest, ASecondDaemonOnTheSameFoldersExitsAndTheFirstKeepsItsSession) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::filesystem::path login_runtime = dirs_.tmp / "xdg-login";
  const std::filesystem::path other_runtime = dirs_.tmp / "xdg-other";
  for (const auto& d : {login_runtime, other_runtime}) {
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
  }
  const std::string id = a.runner_id.to_string();
  DaemonProcess first(dirs_, {"__run"}, {"XDG_RUNTIME_DIR=" + login_runtime.string()}, "first");
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        auto v = cloud_->runner(id);
        return v && v->sessions_opened == 1 && !v->last_heartbeat.is_null();
      },
      20s))
      << first.log();

  struct Case {
    const char* what;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"the same runtime folder", {"XDG_RUNTIME_DIR=" + login_runtime.string()}},
      {"another runtime folder", {"XDG_RUNTIME_DIR=" + other_runtime.string()}},
      {"no runtime folder", {"XDG_RUNTIME_DIR"}},
  };
  const std::string refusal =
      fmt::format("Error: another korvel daemon (pid {}) already serves these folders ({})",
                  first.pid(), dirs_.paths.data_dir.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonProcess second(dirs_, {"__run"}, c.env, "second");
    const std::optional<int> status = second.wait(10s);
    ASSERT_TRUE(status) << second.log();
    EXPECT_EQ(*status, 1) << second.log();
    EXPECT_NE(second.log().find(refusal), std::string::npos) << second.log();
    EXPECT_EQ(second.log().find("session"), std::string::npos) << second.log();
    // It never was the daemon: it says so, and not that it was starting.
    EXPECT_EQ(second.log().find("starting daemon"), std::string::npos) << second.log();

    DaemonProcess status_command(dirs_, {"status"}, c.env, "status");
    ASSERT_EQ(status_command.wait(20s), std::optional<int>(0)) << status_command.log();
    EXPECT_NE(status_command.output().find("daemon — connected"), std::string::npos)
        << status_command.output();
  }
  const auto view = cloud_->runner(id);
  EXPECT_EQ(view->sessions_opened, 1u);
  EXPECT_EQ(view->evictions, 0u);
  EXPECT_EQ(view->refreshes, 1u);

  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(10s), std::optional<int>(0)) << first.log();
}

// Something that is not a socket where the socket goes: the daemon names it
// and refuses to start, rather than run where nothing can reach or stop it.
TEST_F(RunProcessTest, SomethingInTheSocketsPlaceStopsTheStart) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::filesystem::path runtime = dirs_.tmp / "xdg";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::filesystem::path socket =
      runtime / (ipc::ipc_pipe_name(config::ipc_socket_path(dirs_.paths)) + ".sock");
  std::filesystem::create_directory(socket);
  DaemonProcess daemon(dirs_, {"__run"}, {"XDG_RUNTIME_DIR=" + runtime.string()});
  ASSERT_EQ(daemon.wait(20s), std::optional<int>(1)) << daemon.log();
  EXPECT_NE(daemon.log().find(socket.string() + " exists and is not a socket (a folder)"),
            std::string::npos)
      << daemon.log();
  EXPECT_EQ(cloud_->request_count(testing::Endpoint::RunnerSessionOpen), 0u);
}

TEST_F(RunProcessTest, OfflineSendsNoRequestAndStopsOnSigint) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  cloud_->clear_requests();

  DaemonProcess daemon(dirs_, {"__run", "--offline"});
  ASSERT_GT(daemon.pid(), 0);
  // Started: the log says it ran offline.
  for (int i = 0; i < 500 && daemon.log().find("offline mode") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(daemon.log().find("offline mode: HTTP transport disabled"), std::string::npos)
      << daemon.log();
  EXPECT_EQ(daemon.log().find("machine control session disabled"), std::string::npos);
  daemon.signal(SIGINT);
  const std::optional<int> status = daemon.wait(10s);
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_EQ(*status, 0) << daemon.log();
  EXPECT_EQ(cloud_->requests().size(), 0u);
}

// A daemon that cannot do anything useful refuses to start with one report
// that says what to do, and exit status 1 (which the service unit does not
// restart); it opens no session and leaves nothing running.
TEST_F(RunProcessTest, StartRefusalsSayWhatToDoAndStartNothing) {
  const std::filesystem::path file = config::config_toml_path(dirs_.paths);
  const config::RunnerConfig alpha = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  // A runner whose credentials file is gone: it was created for a machine
  // token, which a sign-out then cleared.
  config::RunnerConfig orphan = alpha;
  orphan.name = "orphan";
  orphan.runner_id = util::Uuid::new_v4();
  orphan.workspace.working_dir = dirs_.tmp / "work-orphan";
  const std::filesystem::path orphan_credentials =
      config::runner_credentials_path(config::runner_data_dir(dirs_.paths, orphan.runner_id));
  const std::string no_runners =
      "Error: no runners configured in config.toml — register one with `korvel runner add "
      "--project <SLUG>`.\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string report;  // what standard error ends with
  };
  const std::vector<Case> cases = {
      {"no config.toml", [&] { std::filesystem::remove(file); },
       "Error: no config.toml at \"" + file.string() +
           "\". Run `korvel auth login --url <URL>`, then `korvel runner add --project "
           "<PROJECT>`.\n"},
      {"a file that is not TOML", [&] { testing::write_file(file, "this is not toml = = =\n"); },
       "Error: failed to load config.toml; re-run enrollment if the file is corrupt\n"},
      // What PowerShell 5.1's Set-Content writes: the ANSI code page. Saving
      // it again is the fix; enrolling afresh would register new runners.
      {"a file in the ANSI code page",
       [&] { testing::write_file(file, "version = 2\n# Zo\xEB Smith\n"); },
       "Error: failed to load config.toml\n\nCaused by:\n    0: reading config at " +
           file.string() +
           "\n    1: config.toml is not UTF-8: line 2 holds the byte 0xEB; save it as UTF-8\n"},
      {"the same runner twice",
       [&] {
         config::RunnerConfig twin = alpha;
         twin.name = "beta";
         auto text =
             config::render_config_toml(test::config_for(cloud_->base_url(), {alpha, twin}));
         ASSERT_TRUE(text.ok());
         testing::write_file(file, *text);
       },
       "Error: config.toml failed validation; refusing to start the daemon\n"},
      {"no runners and a user's token",
       [&] {
         config::Config c = test::config_for(cloud_->base_url(), {});
         c.cli = config::CliSection{};
         c.cli->token = "user-key";
         test::save(dirs_.paths, c);
       },
       no_runners},
      {"no runners and a machine token without the machine id",
       [&] {
         config::Config c = test::config_for(cloud_->base_url(), {});
         c.cli = config::CliSection{};
         c.cli->token = "dm_token";
         test::save(dirs_.paths, c);
       },
       no_runners},
      {"a plain-http cloud on another host",
       [&] { test::save(dirs_.paths, test::config_for("http://cloud.example.com", {alpha})); },
       "Error: [daemon].cloud_url cannot carry credentials: refusing to send credentials over "
       "cleartext http:// to cloud.example.com; use https://; refusing to start the daemon\n"},
      {"signed out, with a runner that has no credentials",
       [&] {
         test::save(dirs_.paths, test::config_for(cloud_->base_url(), {alpha, orphan}));
       },
       "Error: no credentials.toml at \"" + orphan_credentials.string() + "\" for runner orphan (" +
           orphan.runner_id.to_string() +
           "). Re-add it with `korvel runner add`, or remove the [[runner]] block from "
           "config.toml.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dirs_.paths.config_dir);
    testing::write_file(file, "");
    c.arrange();
    DaemonProcess daemon(dirs_, {"__run"});
    const std::optional<int> status = daemon.wait(kStopWait);
    ASSERT_TRUE(status) << daemon.log();
    EXPECT_EQ(*status, 1) << daemon.log();
    const std::string log = daemon.log();
    const std::size_t report = log.find("Error: ");
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_EQ(log.substr(report, c.report.size()), c.report) << log;
    EXPECT_EQ(log.find("starting daemon"), std::string::npos) << log;
  }
  EXPECT_EQ(cloud_->request_count(testing::Endpoint::RunnerSessionOpen), 0u);
  EXPECT_TRUE(no_children_left());
}

// runner_disconnect and runner_reconnect sent to the running daemon's socket
// close, and then open again, the cloud session of every runner; the daemon
// and its runners stay.
TEST_F(RunProcessTest, DisconnectAndReconnectOverTheSocketCloseAndReopenEverySession) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  const auto b = test::enrolled_runner(*cloud_, dirs_.paths, "beta");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a, b}));
  DaemonProcess daemon(dirs_, {"__run"});
  const std::string ids[] = {a.runner_id.to_string(), b.runner_id.to_string()};
  auto sessions = [&](std::size_t opened, bool open) {
    for (const std::string& id : ids) {
      const auto v = cloud_->runner(id);
      if (!v || v->sessions_opened != opened || v->session_id.has_value() != open) return false;
    }
    return true;
  };
  ASSERT_TRUE(cloud_->wait_until([&] { return sessions(1, true); }, 20s)) << daemon.log();
  ASSERT_TRUE(status_shows(dirs_.paths, 2, true, 20s)) << daemon.log();

  // The wanted link state is kept per runner, so one request is enough
  // whatever step each session loop is at.
  auto ask_until = [&](ipc::Request request, const std::function<bool()>& done) {
    const auto reply = call_over_ipc(dirs_.paths, request);
    if (!reply || ipc::result_name(*reply) != "ack") return false;
    return cloud_->wait_until(done, 20s);
  };
  ASSERT_TRUE(ask_until(ipc::request::RunnerDisconnect{}, [&] { return sessions(1, false); }))
      << daemon.log();
  EXPECT_TRUE(status_shows(dirs_.paths, 2, false, 20s)) << daemon.log();
  EXPECT_FALSE(daemon.wait(0ms)) << "the daemon keeps running while its runners are disconnected";
  // Each says why it has no link: it was asked to close it (not idle).
  auto statuses = [&] {
    std::vector<ipc::RunnerStatus> out;
    if (const auto s = status_over_ipc(dirs_.paths)) {
      for (const auto& r : s->runners) out.push_back(r.status);
    }
    return out;
  };
  EXPECT_EQ(statuses(), std::vector<ipc::RunnerStatus>(2, ipc::RunnerStatus::Disconnected));

  ASSERT_TRUE(ask_until(ipc::request::RunnerReconnect{}, [&] { return sessions(2, true); }))
      << daemon.log();
  EXPECT_TRUE(status_shows(dirs_.paths, 2, true, 20s)) << daemon.log();
  EXPECT_EQ(statuses(), std::vector<ipc::RunnerStatus>(2, ipc::RunnerStatus::Idle));
  // The reopened sessions are served: a cancel of a run the daemon never
  // started is answered through each.
  for (const std::string& id : ids) {
    const util::Uuid stray = util::Uuid::new_v4();
    cloud_->push_server_message(id, {{"type", "cancel"}, {"run_id", stray.to_string()}});
    EXPECT_TRUE(cloud_->wait_until(
        [&] {
          for (const auto& p : cloud_->runner_posts()) {
            if (p.action == "cancelled" && p.run_id == stray.to_string()) return true;
          }
          return false;
        },
        10s))
        << daemon.log();
  }

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

TEST_F(RunProcessTest, ARunnerTheCloudCreatesServesAndItsRemovalLeavesNothingBehind) {
  // A Codex stand-in on the daemon's PATH that starts its turn and then works
  // forever; cloud-created runners run the agent by its plain name.
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  fake_codex_in(agent_dir, R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)");
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (agent_dir.string() + ":" + old_path).c_str(), 1);
  ::setenv("FAKE_CODEX_DIR", agent_dir.c_str(), 1);  // found by name, not by its folder

  const testing::MachineCredentials machine = cloud_->add_dev_machine();
  // Runners of a machine-token daemon authenticate with that token.
  cloud_->set_created_credentials(testing::CreatedCredentials::MachineToken);
  config::Config config = test::config_for(cloud_->base_url(), {});
  config.daemon.dev_machine_id = util::Uuid::parse(machine.dev_machine_id).value();
  config.cli = config::CliSection{};
  config.cli->token = machine.machine_token;
  test::save(dirs_.paths, config);
  const std::filesystem::path work = dirs_.tmp / "cloud-work";
  ASSERT_TRUE(testing::make_repo(work).ok());

  DaemonProcess daemon(dirs_, {"__run"});
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("FAKE_CODEX_DIR");
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return cloud_->machine(machine.dev_machine_id)->session_id.has_value(); }, 20s))
      << daemon.log();
  // Without runners, a machine-token daemon waits for the cloud to create one.
  EXPECT_NE(daemon.log().find("starting daemon runner=\"(no runners)\" runner_count=0"),
            std::string::npos)
      << daemon.log();

  cloud_->push_machine_message(machine.dev_machine_id, {{"type", "create_runner"},
                                                        {"request_id", "req-1"},
                                                        {"project", "proj"},
                                                        {"name", "gamma"},
                                                        {"working_dir", work.string()}});
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return !cloud_->machine(machine.dev_machine_id)->command_results.empty(); }, 20s))
      << daemon.log();
  const nlohmann::json result = cloud_->machine(machine.dev_machine_id)->command_results[0].body;
  ASSERT_EQ(result.value("status", ""), "ok") << result.dump() << "\n" << daemon.log();
  const std::string id = result.value("runner_id", "");
  const util::Uuid runner_id = util::Uuid::parse(id).value();
  const std::filesystem::path runner_dir = config::runner_data_dir(dirs_.paths, runner_id);
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened >= 1; }, 20s))
      << daemon.log();
  {
    Result<config::Config> saved = config::load_config(dirs_.paths);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->runner.size(), 1u);
    EXPECT_EQ(saved->runner[0].name, "gamma");
    EXPECT_TRUE(std::filesystem::exists(runner_dir));
    const auto status = status_over_ipc(dirs_.paths);
    ASSERT_TRUE(status) << daemon.log();
    ASSERT_EQ(status->runners.size(), 1u);
    EXPECT_EQ(status->runners[0].runner_id, runner_id);
    // The daemon started without runners: it is connected through the new one.
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
      const auto now = status_over_ipc(dirs_.paths);
      connected =
          now && now->daemon.connected && now->runners.size() == 1 && now->runners[0].connected;
      if (!connected) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(connected) << daemon.log();
  }

  // A run is in flight, with its agent, when the cloud deletes the runner.
  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "work on it"}});
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        for (const auto& p : cloud_->runner_posts()) {
          if (p.action == "started" && p.run_id == run_id.to_string()) return true;
        }
        return false;
      },
      30s))
      << daemon.log();
  std::ifstream record(agent_dir / "record");
  std::string first;
  std::getline(record, first);
  const pid_t agent = nlohmann::json::parse(first).value("pid", 0);
  ASSERT_GT(agent, 0);

  cloud_->push_server_message(id, {{"type", "remove_runner"}, {"runner_id", id}});
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        Result<config::Config> saved = config::load_config(dirs_.paths);
        return saved.ok() && saved->runner.empty() && !std::filesystem::exists(runner_dir);
      },
      // The removal waits out the agent's interrupt and the run's cancel drain
      // (about 20 s together); a loaded machine stretches both.
      90s))
      << daemon.log();
  EXPECT_FALSE(still_runs(agent)) << "the agent outlived its runner\n" << daemon.log();
  const auto status = status_over_ipc(dirs_.paths);
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_TRUE(status->runners.empty());
  EXPECT_FALSE(daemon.wait(0ms)) << "the daemon keeps running without runners";

  daemon.signal(SIGTERM);
  const std::optional<int> exit = daemon.wait(15s);
  ASSERT_TRUE(exit) << daemon.log();
  EXPECT_EQ(*exit, 0) << daemon.log();
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace korvel::daemon
