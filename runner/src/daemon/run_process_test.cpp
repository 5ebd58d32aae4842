// `korvel __run` as a real process against the fake cloud on 127.0.0.1.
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

#include "config/approval_policy.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "config/render_config.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "daemon/runner_removal.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "run/history.h"
#include "run/recovery.h"
#include "run/runs_index.h"
#include "testing/support/git_fixture.h"
#include "util/async/runtime.h"

extern char** environ;

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

class RunProcessTest : public DaemonProcessTest {
 protected:
  void real_agent_leaves_every_command_to_the_policy(config::AgentKind kind,
                                                     const std::string& program);

  DaemonDirs dirs_;
};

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
    const std::optional<int> status = daemon.wait(30s);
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

TEST_F(RunProcessTest, SigtermWithARunInFlightReportsDaemonRestartAndStopsTheAgent) {
  // A Codex stand-in that starts its turn and then works forever.
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  testing::write_file(agent_dir / "script", R"(expect initialize {"result":{"userAgent":"fake"}}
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
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  testing::write_file(agent_dir / "script", R"(expect initialize {"result":{"userAgent":"fake"}}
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
  EXPECT_NE(::kill(agent, 0), 0) << "the agent outlived its runner";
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

// Reaps the children handed to this process that have exited (what a daemon
// started and stopped, re-parented here); describes the ones still running
// after `grace`.
std::string children_left_running(std::chrono::milliseconds grace = 0ms) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::string out;
    for (pid_t child : our_children()) {
      if (::waitpid(child, nullptr, WNOHANG) == child) continue;
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += fmt::format("{} (group {}, session {}): {}\n", child, ::getpgid(child),
                         ::getsid(child), text.substr(0, 200));
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(100ms);
  }
}

// Where `content` of `file` lies: a ref of `repo` whose tree holds it, or a
// folder in `quarantine` holding it. Empty when neither does.
std::string where_work_is_kept(const std::filesystem::path& repo,
                               const std::filesystem::path& quarantine, const std::string& file,
                               const std::string& content) {
  auto refs = testing::git_sync(repo, {"for-each-ref", "--format=%(refname)"});
  if (refs.ok()) {
    std::istringstream lines(*refs);
    for (std::string ref; std::getline(lines, ref);) {
      auto shown = testing::git_sync(repo, {"show", ref + ":" + file});
      if (shown.ok() && *shown == content) return "ref " + ref;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(quarantine, ec)) return "";
  for (const auto& entry : std::filesystem::directory_iterator(quarantine, ec)) {
    std::ifstream in(entry.path() / file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (text == content) return "quarantine " + entry.path().string();
  }
  return "";
}

// A pooled runner's cloud chat killed in the middle of a turn, whose agent had
// written a file that nobody committed, and then removed with its runner:
// killed as the agent (the session saves the work as it ends), or as the
// daemon (kill -9) followed by a removal through the command line with no
// daemon running, or by the cloud once the daemon is back; and a turn still
// running when the command line removes the runner from under the daemon. The
// work must outlive the runner's folder, in a ref of the work directory's
// clone or in the quarantine folder beside the runner's folder.
TEST_F(RunProcessTest, AChatKilledMidTurnAndRemovedWithItsRunnerKeepsItsWork) {
  enum class Kill { Agent, Daemon, Nothing };
  enum class Removal { Cloud, CommandLine };
  struct Case {
    const char* what;
    Kill kill;
    Removal removal;
  };
  const Case cases[] = {
      {"the agent killed, the cloud removes the runner", Kill::Agent, Removal::Cloud},
      {"the daemon killed, `runner remove --local-only` without a daemon", Kill::Daemon,
       Removal::CommandLine},
      {"the daemon killed and started again, the cloud removes the runner", Kill::Daemon,
       Removal::Cloud},
      {"the turn running, `runner remove --local-only` beside the daemon", Kill::Nothing,
       Removal::CommandLine},
  };
  const std::string file = "chat-notes.txt";
  const std::string content = "unsaved chat work";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    const std::filesystem::path agent_dir = dirs_.tmp / ("agent-" + tag);
    std::filesystem::create_directories(agent_dir);
    std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
    testing::write_file(agent_dir / "script",
                        R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
write_file )" + file + " " + content +
                            R"(
mark wrote
hang
)");
    const std::filesystem::path repo = dirs_.tmp / ("repo-" + tag);
    ASSERT_TRUE(testing::make_repo(repo).ok());
    auto a = test::enrolled_runner(*cloud_, dirs_.paths, "chat-" + tag);
    a.codex.binary = (agent_dir / "codex").string();
    a.workdir = "w" + tag;
    config::Config config = test::config_for(cloud_->base_url(), {a});
    config::WorkdirConfig workdir;
    workdir.name = "w" + tag;
    workdir.path = repo;
    workdir.pool_size = 1;
    config.workdir.push_back(workdir);
    test::save(dirs_.paths, config);
    const std::string id = a.runner_id.to_string();
    const std::filesystem::path runner_dir = config::runner_data_dir(dirs_.paths, a.runner_id);
    const std::filesystem::path quarantine = removed_chat_quarantine_dir(runner_dir);

    auto daemon = std::make_unique<DaemonProcess>(dirs_, std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "daemon-" + tag);
    const std::size_t opened = cloud_->runner(id)->sessions_opened;
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 20s))
        << daemon->log();
    const std::string session = util::Uuid::new_v4().to_string();
    const std::string message = util::Uuid::new_v4().to_string();
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", "write the notes"}});
    pid_t agent = 0;
    ASSERT_TRUE(cloud_->wait_until(
        [&] {
          std::ifstream record(agent_dir / "record");
          bool wrote = false;
          for (std::string line; std::getline(record, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("pid")) agent = j.value("pid", 0);
            if (j.value("marker", "") == "wrote") wrote = true;
          }
          return wrote;
        },
        30s))
        << daemon->log();
    ASSERT_GT(agent, 0);
    auto agent_gone = [agent] {
      return ::waitpid(agent, nullptr, WNOHANG) == agent || ::kill(agent, 0) != 0;
    };

    if (c.kill == Kill::Agent) {
      ::kill(agent, SIGKILL);
    } else if (c.kill == Kill::Daemon) {
      daemon->signal(SIGKILL);
      ASSERT_TRUE(daemon->wait(10s));
    }
    if (c.kill != Kill::Nothing) {
      ASSERT_TRUE(cloud_->wait_until(agent_gone, 10s)) << "the agent outlived the kill";
    }

    if (c.removal == Removal::CommandLine) {
      DaemonProcess remove(dirs_, {"runner", "remove", a.name, "--local-only", "--yes"}, {},
                           "remove-" + tag);
      ASSERT_EQ(remove.wait(60s), std::optional<int>(0)) << remove.log();
    } else {
      if (c.kill == Kill::Daemon) {
        const std::size_t before = cloud_->runner(id)->sessions_opened;
        daemon = std::make_unique<DaemonProcess>(dirs_, std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "again-" + tag);
        ASSERT_TRUE(
            cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > before; }, 20s))
            << daemon->log();
      }
      cloud_->push_server_message(id, {{"type", "remove_runner"}, {"runner_id", id}});
      ASSERT_TRUE(cloud_->wait_until(
          [&] {
            Result<config::Config> saved = config::load_config(dirs_.paths);
            return saved.ok() && saved->runner.empty();
          },
          60s))
          << daemon->log();
    }
    EXPECT_FALSE(std::filesystem::exists(runner_dir));
    EXPECT_TRUE(cloud_->wait_until(agent_gone, 10s)) << "the agent outlived its runner";
    const std::string kept = where_work_is_kept(repo, quarantine, file, content);
    EXPECT_FALSE(kept.empty()) << (daemon->wait(0ms) ? "" : daemon->log());
    std::cerr << c.what << ": the work is kept in " << kept << "\n";
    if (!daemon->wait(0ms)) {
      daemon->signal(SIGTERM);
      ASSERT_TRUE(daemon->wait(15s)) << daemon->log();
    }
    EXPECT_EQ(children_left_running(), "");
  }
}

// Opt-in (scripts/test-real-agents codex_daemon): the real Codex app server
// behind the whole daemon, against the mock model. A chat's first turn gives
// Codex a word; the daemon is stopped and started again between the turns, and
// the second turn, whose message carries the thread id the cloud was told or
// none, is answered from the same thread and knows the word. KORVEL_REAL_CODEX names
// the program; CODEX_HOME (with the mock model's settings) passes through.
TEST_F(RunProcessTest, RealCodexChatKeepsItsConversationOverADaemonRestart) {
  const char* program = ::getenv("KORVEL_REAL_CODEX");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CODEX is not set";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "codex");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = program;
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  std::vector<std::string> env;
  if (const char* wire = ::getenv("KORVEL_CODEX_WIRE_LOG")) {
    env.push_back(std::string("KORVEL_CODEX_WIRE_LOG=") + wire);
  }
  // The completion of `message`, once posted.
  auto completion = [&](const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == "complete" && p.message_id == message) return p.body;
    }
    return std::nullopt;
  };
  auto turn = [&](DaemonProcess& daemon, const std::string& session, const std::string& content,
                  const std::optional<std::string>& thread) -> std::optional<nlohmann::json> {
    const std::string message = util::Uuid::new_v4().to_string();
    nlohmann::json body{{"type", "chat_user_message"},
                        {"chat_session_id", session},
                        {"message_id", message},
                        {"content", content}};
    if (thread) body["local_thread_id"] = *thread;
    cloud_->push_server_message(id, body);
    if (!cloud_->wait_until([&] { return completion(message).has_value(); }, 120s)) {
      ADD_FAILURE() << "no completion for \"" << content << "\"\n" << daemon.log();
      return std::nullopt;
    }
    return completion(message);
  };

  // The second turn's message names the thread the cloud was told, or none:
  // the daemon then resumes the thread its runner's folder kept.
  for (const bool cloud_sends_thread : {true, false}) {
    SCOPED_TRACE(cloud_sends_thread ? "the cloud sends the thread id" : "the cloud sends none");
    const std::string session = util::Uuid::new_v4().to_string();
    std::string thread;
    std::size_t opened = cloud_->runner(id)->sessions_opened;
    {
      DaemonProcess daemon(dirs_, {"__run"}, env, "first");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
          << daemon.log();
      opened = cloud_->runner(id)->sessions_opened;
      auto first = turn(daemon, session, "remember the word KV-PELICAN", std::nullopt);
      ASSERT_TRUE(first);
      std::cerr << "first completion: " << first->dump() << "\n";
      EXPECT_EQ(first->value("status", ""), "completed") << first->dump();
      EXPECT_TRUE(first->contains("assistant_message") && (*first)["assistant_message"].is_string())
          << first->dump();
      thread = first->value("turn_id", "");
      ASSERT_FALSE(thread.empty()) << first->dump();
      daemon.signal(SIGTERM);
      ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
    }
    DaemonProcess daemon(dirs_, {"__run"}, env, "second");
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
        << daemon.log();
    auto second = turn(daemon, session, "KV-RECALL",
                       cloud_sends_thread ? std::optional<std::string>(thread) : std::nullopt);
    ASSERT_TRUE(second);
    std::cerr << "second completion: " << second->dump() << "\n";
    EXPECT_EQ(second->value("turn_id", ""), thread) << "a new thread was started";
    const nlohmann::json reply = second->value("assistant_message", nlohmann::json());
    EXPECT_TRUE(reply.is_string() &&
                reply.get<std::string>().find("KV-PELICAN") != std::string::npos)
        << second->dump() << "\n"
        << daemon.log();
    for (const auto& p : cloud_->runner_posts()) {
      EXPECT_EQ(p.body.dump().find("threadResumeFailed"), std::string::npos) << p.body.dump();
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
    // The real program starts helpers in sessions of their own (Codex's shell
    // snapshot), which the stop of its process group misses; they go too.
    EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
  }
}

// The processes below `root` that still run (zombies do not), as "pid:
// command line" lines; waits up to `grace` for them to go.
std::string descendants_running(pid_t root, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::map<pid_t, pid_t> parent;
    std::set<pid_t> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      parent[std::stoi(name)] = static_cast<pid_t>(ppid);
      if (state == 'Z' || state == 'X') zombies.insert(std::stoi(name));
    }
    std::string out;
    for (const auto& [pid, ppid] : parent) {
      if (zombies.count(pid) != 0) continue;
      pid_t up = ppid;
      for (int depth = 0; depth < 64 && up > 1 && up != root; ++depth) {
        auto it = parent.find(up);
        up = it == parent.end() ? 0 : it->second;
      }
      if (up != root) continue;
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += std::to_string(pid) + ": " + text.substr(0, 200) + "\n";
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(100ms);
  }
}

// Opt-in (scripts/test-real-agents open_claw_daemon): the real acpx behind
// the whole daemon, with the mock ACP agent as OpenClaw. A chat's three
// turns, the second sent as soon as the first has completed and the third
// after a pause, are answered from one acpx session ("turn 2", "turn 3" of
// the mock agent's count), and once the chat is closed nothing of that
// session runs below the daemon. KORVEL_REAL_ACPX names the program; HOME
// and PATH (where the mock agent is `openclaw`) pass through.
TEST_F(RunProcessTest, RealOpenClawChatKeepsOneAcpxSessionAndLeavesNothingOnceClosed) {
  const char* program = ::getenv("KORVEL_REAL_ACPX");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "acpx");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::OpenClaw;
  a.openclaw.binary = program;
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"}, {}, "acpx");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened >= 1; }, 30s))
      << daemon.log();
  const std::string session = util::Uuid::new_v4().to_string();
  auto posted = [&](const std::string& action,
                    const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.chat_session_id == session &&
          (message.empty() || p.message_id == message)) {
        return p.body;
      }
    }
    return std::nullopt;
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    if (n == 3) std::this_thread::sleep_for(8s);  // the pause the bridge once did not outlive
    const std::string message = util::Uuid::new_v4().to_string();
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", "say hello"}});
    ASSERT_TRUE(cloud_->wait_until(
        [&] { return posted("complete", message) || posted("failed", ""); }, 120s))
        << daemon.log();
    ASSERT_FALSE(posted("failed", "")) << posted("failed", "")->dump() << "\n" << daemon.log();
    const nlohmann::json done = *posted("complete", message);
    std::cerr << "turn " << n << ": " << done.dump() << "\n";
    EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
    EXPECT_NE(done.value("assistant_message", "").find("(turn " + std::to_string(n) + ")"),
              std::string::npos)
        << done.dump();
  }
  cloud_->push_server_message(id, {{"type", "chat_close"}, {"chat_session_id", session}});
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("closed", "").has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(descendants_running(daemon.pid(), 15s), "") << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
}

// The pids of the processes (ours, not zombies) whose environment carries
// the lineage tag `tag`, as "pid: command line" lines; waits up to `grace`
// for them to go.
std::string lineage_running(const std::string& tag, std::chrono::milliseconds grace) {
  const std::string wanted = "KORVEL_AGENT_LINEAGE=" + tag;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
        continue;
      std::ifstream environ_file(entry.path() / "environ");
      std::string env(std::istreambuf_iterator<char>(environ_file), {});
      bool tagged = false;
      for (std::size_t pos = 0; pos < env.size();) {
        std::size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        tagged = tagged || env.compare(pos, end - pos, wanted) == 0;
        pos = end + 1;
      }
      if (!tagged) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += name + ": " + text.substr(0, 200) + "\n";
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(100ms);
  }
}

// An OpenClaw runner for the real acpx (KORVEL_REAL_ACPX); empty when unset.
std::optional<config::RunnerConfig> real_acpx_runner(testing::FakeCloud& cloud,
                                                     const DaemonDirs& dirs) {
  const char* program = ::getenv("KORVEL_REAL_ACPX");
  if (!program || !*program) return std::nullopt;
  auto a = test::enrolled_runner(cloud, dirs.paths, "acpx");
  EXPECT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::OpenClaw;
  a.openclaw.binary = program;
  test::save(dirs.paths, test::config_for(cloud.base_url(), {a}));
  return a;
}

// Opt-in (scripts/test-real-agents open_claw_daemon): an OpenClaw chat over
// a daemon stopped and started again between its turns keeps its acpx
// session, whose agent keeps its sessions across its own restarts: the third
// turn after the restart still knows the first. The stop leaves nothing of
// the session running.
TEST_F(RunProcessTest, RealOpenClawChatRemembersItsFirstTurnOverADaemonRestart) {
  auto a = real_acpx_runner(*cloud_, dirs_);
  if (!a) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  const std::string id = a->runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  auto posted = [&](const std::string& action,
                    const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.chat_session_id == session &&
          (message.empty() || p.message_id == message)) {
        return p.body;
      }
    }
    return std::nullopt;
  };
  auto turn = [&](DaemonProcess& daemon, const std::string& content) -> std::string {
    const std::string message = util::Uuid::new_v4().to_string();
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", content}});
    if (!cloud_->wait_until(
            [&] { return posted("complete", message) || posted("failed", "").has_value(); },
            120s)) {
      ADD_FAILURE() << "no ending for \"" << content << "\"\n" << daemon.log();
      return "";
    }
    if (auto failed = posted("failed", "")) {
      ADD_FAILURE() << failed->dump() << "\n" << daemon.log();
      return "";
    }
    return posted("complete", message)->value("assistant_message", "");
  };
  std::size_t opened = 0;
  {
    DaemonProcess daemon(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    EXPECT_NE(turn(daemon, "remember KV-PELICAN").find("(turn 1)"), std::string::npos);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
    EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
  }
  DaemonProcess daemon(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  EXPECT_NE(turn(daemon, "say hello").find("(turn 2)"), std::string::npos) << daemon.log();
  const std::string recall = turn(daemon, "KV-RECALL");
  EXPECT_NE(recall.find("first: remember KV-PELICAN (turn 3)"), std::string::npos) << recall << "\n"
                                                                                   << daemon.log();
  cloud_->push_server_message(id, {{"type", "chat_close"}, {"chat_session_id", session}});
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("closed", "").has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(descendants_running(daemon.pid(), 15s), "") << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
}

// Opt-in (scripts/test-real-agents open_claw_daemon): a daemon killed
// (SIGKILL) mid-turn of an OpenClaw chat leaves acpx's queue owner and agent
// running the turn. The next daemon ends them before it reports the lost turn,
// and nothing of that turn runs once the cloud has the report.
TEST_F(RunProcessTest, RealOpenClawTurnLostToAKilledDaemonLeavesNothingRunning) {
  auto a = real_acpx_runner(*cloud_, dirs_);
  if (!a) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  const std::string id = a->runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  const std::string message = util::Uuid::new_v4().to_string();
  auto posted = [&](const std::string& action) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.chat_session_id == session) return p.body;
    }
    return std::nullopt;
  };
  const std::filesystem::path record =
      config::runner_data_dir(dirs_.paths, a->runner_id) / "chat_turns.json";
  std::string lineage;
  std::size_t opened = 0;
  {
    DaemonProcess first(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << first.log();
    opened = cloud_->runner(id)->sessions_opened;
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", "KV-SLOW"}});
    ASSERT_TRUE(cloud_->wait_until([&] { return posted("started").has_value(); }, 120s))
        << first.log();
    ASSERT_TRUE(eventually_within(
        [&] {
          auto kept = nlohmann::json::parse(testing::read_file(record), nullptr, false);
          if (!kept.is_object() || !kept.contains(session)) return false;
          lineage = kept[session].value("lineage", "");
          return !lineage.empty();
        },
        30s))
        << testing::read_file(record);
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(30s), std::optional<int>(128 + SIGKILL));
  }
  // What the killed daemon leaves: acpx's queue owner and the agent, on the prompt.
  EXPECT_NE(lineage_running(lineage, 0ms), "") << "nothing of the turn outlived its daemon";
  DaemonProcess second(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << second.log();
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("failed").has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(posted("failed")->value("code", ""), "daemon_restart");
  EXPECT_EQ(lineage_running(lineage, 0ms), "") << second.log();
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents claude_code_daemon): the real Claude Code
// behind the whole daemon, against the mock model. A turn gives it a word, the
// next turn is cancelled mid-way (which ends Claude Code's process), and the
// turn after it, whose message names no session, resumes the conversation
// and knows the word. KORVEL_REAL_CLAUDE names the program; HOME,
// CLAUDE_CONFIG_DIR and ANTHROPIC_BASE_URL (the mock model) pass through.
TEST_F(RunProcessTest, RealClaudeCodeChatKeepsItsConversationAfterACancel) {
  const char* program = ::getenv("KORVEL_REAL_CLAUDE");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "claude");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::ClaudeCode;
  a.claude_code.binary = program;
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  auto post = [&](const std::string& action,
                  const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.message_id == message) return p.body;
    }
    return std::nullopt;
  };
  auto send = [&](const std::string& content) {
    const std::string message = util::Uuid::new_v4().to_string();
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", content}});
    return message;
  };
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  const std::string first = send("remember the word KV-PELICAN");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", first).has_value(); }, 120s))
      << daemon.log();
  std::cerr << "first completion: " << post("complete", first)->dump() << "\n";
  const std::string slow = send("KV-SLOW");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("started", slow).has_value(); }, 120s))
      << daemon.log();
  cloud_->push_server_message(id, {{"type", "chat_cancel"}, {"chat_session_id", session}});
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", slow).has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(post("complete", slow)->value("status", ""), "cancelled")
      << post("complete", slow)->dump();
  const std::string recall = send("KV-RECALL");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", recall).has_value(); }, 120s))
      << daemon.log();
  const nlohmann::json done = *post("complete", recall);
  std::cerr << "recall completion: " << done.dump() << "\n";
  // The cancel ended Claude Code's process: the recall's turn spawned a new
  // one, given the conversation to resume.
  std::vector<bool> spawns;  // resume_id_present of each bridge spawn
  for (const auto& p : cloud_->runner_posts()) {
    if (p.action != "events" || p.body.value("kind", "") != "chat_timing") continue;
    const nlohmann::json payload = p.body.value("payload", nlohmann::json::object());
    if (payload.value("stage", "") != "bridge_spawned") continue;
    spawns.push_back(payload.value("resume_id_present", false));
  }
  EXPECT_EQ(spawns, (std::vector<bool>{false, true}));
  const nlohmann::json reply = done.value("assistant_message", nlohmann::json());
  EXPECT_TRUE(reply.is_string() && reply.get<std::string>().find("KV-PELICAN") != std::string::npos)
      << done.dump() << "\n"
      << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
  // The real program starts helpers in sessions of their own (Codex's shell
  // snapshot), which the stop of its process group misses; they go too.
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents claude_code_daemon): a chat's kept Claude
// Code conversation is deleted from Claude Code's own store while the daemon
// is stopped. After the restart the chat's next message, which names no
// session, is answered in a new conversation (one WARN), and the new one is
// what the runner's folder keeps.
TEST_F(RunProcessTest, RealClaudeCodeChatWhoseKeptConversationIsGoneStartsANewOne) {
  const char* program = ::getenv("KORVEL_REAL_CLAUDE");
  const char* config_dir = ::getenv("CLAUDE_CONFIG_DIR");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  if (!config_dir || !*config_dir) GTEST_SKIP() << "CLAUDE_CONFIG_DIR is not set";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "claude");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::ClaudeCode;
  a.claude_code.binary = program;
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  const std::filesystem::path kept =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_agent_sessions.json";
  auto post = [&](const std::string& action,
                  const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.chat_session_id == session &&
          (message.empty() || p.message_id == message)) {
        return p.body;
      }
    }
    return std::nullopt;
  };
  auto turn = [&](DaemonProcess& daemon, const std::string& content) -> std::string {
    const std::string message = util::Uuid::new_v4().to_string();
    cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                     {"chat_session_id", session},
                                     {"message_id", message},
                                     {"content", content}});
    if (!cloud_->wait_until(
            [&] { return post("complete", message) || post("failed", "").has_value(); }, 120s)) {
      ADD_FAILURE() << "no ending for \"" << content << "\"\n" << daemon.log();
      return "";
    }
    if (auto failed = post("failed", "")) {
      ADD_FAILURE() << failed->dump() << "\n" << daemon.log();
      return "";
    }
    return post("complete", message)->value("turn_id", "");
  };
  std::size_t opened = 0;
  std::string first;
  {
    DaemonProcess daemon(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    first = turn(daemon, "remember the word KV-PELICAN");
    ASSERT_FALSE(first.empty());
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
  }
  ASSERT_NE(testing::read_file(kept).find(first), std::string::npos);
  // Claude Code keeps a conversation as <id>.jsonl under its projects folder.
  std::size_t removed = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config_dir)) {
    if (e.path().filename() == first + ".jsonl") removed += std::filesystem::remove(e.path());
  }
  ASSERT_EQ(removed, 1u) << "no conversation file " << first << ".jsonl under " << config_dir;
  DaemonProcess daemon(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  const std::string second = turn(daemon, "say hello");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  const std::string log = daemon.log();
  std::size_t warned = 0;
  for (std::size_t at = 0;
       (at = log.find("no longer has the chat's conversation", at)) != std::string::npos; ++at) {
    ++warned;
  }
  EXPECT_EQ(warned, 1u) << log;
  EXPECT_NE(testing::read_file(kept).find(second), std::string::npos);
  EXPECT_EQ(testing::read_file(kept).find(first), std::string::npos);
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents codex_daemon, claude_code_daemon): the
// real agent behind the whole daemon, against the mock model, under two
// runners. Under a policy with all three auto-approvals on and an empty deny
// list, `touch` outside the workspace is asked of the cloud and does not run
// unasked (the test declines it); under the default policy every disguised
// spelling of a denied command is refused on the machine, logged, and never
// reaches the cloud as a question.
void RunProcessTest::real_agent_leaves_every_command_to_the_policy(config::AgentKind kind,
                                                                   const std::string& program) {
  testing::FakeCloud& cloud = *cloud_;
  const std::string tag(config::agent_kind_spelling(kind));
  auto configured = [&](const std::string& name) {
    auto r = test::enrolled_runner(cloud, dirs_.paths, name);
    EXPECT_TRUE(testing::make_repo(r.workspace.working_dir).ok());
    r.agent.kind = kind;
    r.codex.binary = program;
    r.claude_code.binary = program;
    return r;
  };
  auto open = configured(tag + "-open");
  open.approval_policy = config::approval_policy_defaults();
  open.approval_policy.denylist_commands.clear();
  open.approval_policy.auto_approve_readonly_shell = true;
  open.approval_policy.auto_approve_workspace_writes = true;
  open.approval_policy.auto_approve_network = true;
  auto guarded = configured(tag + "-default");
  guarded.approval_policy = config::approval_policy_defaults();
  test::save(dirs_.paths, test::config_for(cloud.base_url(), {open, guarded}));
  std::vector<std::string> env;
  if (const char* wire = ::getenv("KORVEL_CODEX_WIRE_LOG")) {
    env.push_back(std::string("KORVEL_CODEX_WIRE_LOG=") + wire);
  }
  DaemonProcess daemon(dirs_, {"__run"}, env, "policy-" + tag);
  for (const auto* r : {&open, &guarded}) {
    const std::string id = r->runner_id.to_string();
    ASSERT_TRUE(cloud.wait_until([&] { return cloud.runner(id)->sessions_opened >= 1; }, 30s))
        << daemon.log();
  }
  // One chat session per runner; each message asks the mock model to run one command.
  auto post = [&](const std::string& action, const std::string& chat,
                  const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud.runner_posts()) {
      if (p.action == action && p.chat_session_id == chat &&
          (message.empty() || p.message_id == message)) {
        return p.body;
      }
    }
    return std::nullopt;
  };
  auto send = [&](const config::RunnerConfig& r, const std::string& chat,
                  const std::string& command) {
    const std::string message = util::Uuid::new_v4().to_string();
    cloud.push_server_message(r.runner_id.to_string(), {{"type", "chat_user_message"},
                                                        {"chat_session_id", chat},
                                                        {"message_id", message},
                                                        {"content", "KV-RUN: " + command}});
    return message;
  };

  testing::TempDir outside;
  const std::filesystem::path target = outside / "x";
  const std::string open_chat = util::Uuid::new_v4().to_string();
  const std::string touch = "touch " + target.string();
  const std::string asked_message = send(open, open_chat, touch);
  ASSERT_TRUE(cloud.wait_until([&] { return post("approvals", open_chat, "").has_value(); }, 120s))
      << "the touch was not asked of the cloud\n"
      << daemon.log();
  const nlohmann::json question = *post("approvals", open_chat, "");
  std::cerr << tag << ": asked " << question.dump() << "\n";
  EXPECT_NE(question.dump().find(target.string()), std::string::npos) << question.dump();
  EXPECT_FALSE(std::filesystem::exists(target)) << "ran before it was decided";
  cloud.push_server_message(open.runner_id.to_string(),
                            {{"type", "chat_decide"},
                             {"chat_session_id", open_chat},
                             {"approval_id", util::Uuid::new_v4().to_string()},
                             {"local_approval_id", question.value("local_approval_id", "")},
                             {"decision", "decline"}});
  ASSERT_TRUE(cloud.wait_until(
      [&] { return post("complete", open_chat, asked_message).has_value(); }, 120s))
      << daemon.log();
  EXPECT_FALSE(std::filesystem::exists(target)) << "ran although it was declined";

  const char* const denied_forms[] = {
      "git -C . push",
      "git -c k=v push origin main",
      "git --git-dir=.git push",
      "git --no-pager push",
      "timeout 5 git push",
      "stdbuf -o0 git push",
      "setsid git push",
      "nice -n 10 sudo ls",
      "env -u X sudo ls",
      "eval 'git push'",
      "bash -c 'git push' x",
      // ANSI-C quotes, git's own program forms, aliases of aliases and the
      // other ways git learns an alias, scripts piped into a shell, root
      // runners besides sudo, and rm's spellings of the root.
      "$'git' push origin main",
      "/usr/lib/git-core/git-push origin main",
      "git-push origin main",
      "git send-pack origin main",
      "git -c alias.p=pu -c alias.pu=push p",
      "P=push git --config-env=alias.p=P p",
      "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push git p",
      "echo 'git push' | sh",
      "printf 'git push\\n' | bash",
      "su -c 'ls'",
      "runuser -u root -- ls",
      "doas ls",
      "pkexec ls",
      "chroot / ls",
      "unshare -r ls",
      "rm -fr /",
      "rm -r -f /",
      "rm -rf --no-preserve-root /",
      "rm -rf //",
      "rm -rf /.",
      // Runners and shell forms read by rule, and GNU's long-option prefixes.
      "taskset -c 0 git push",
      "chrt -o 0 git push",
      "coproc git push",
      "function f { git push; }; f",
      "echo push | xargs git",
      "printf push | xargs git",
      "sudoedit /etc/hosts",
      "rm --rec --for /",
      "git subtree push --prefix=lib origin main",
      "flock /tmp/lock git push",
      "strace -f git push",
      "watch -n 1 git push",
      "script -c 'git push' /dev/null",
  };
  const std::string guarded_chat = util::Uuid::new_v4().to_string();
  for (const char* form : denied_forms) {
    const std::string message = send(guarded, guarded_chat, form);
    ASSERT_TRUE(
        cloud.wait_until([&] { return post("complete", guarded_chat, message).has_value(); }, 120s))
        << form << "\n"
        << daemon.log();
    std::cerr << tag << ": " << form << ": " << post("complete", guarded_chat, message)->dump()
              << "\n";
  }
  EXPECT_EQ(post("approvals", guarded_chat, ""), std::nullopt) << "a denied form was asked";
  const std::string log = daemon.log();
  std::size_t refusals = 0;
  for (std::size_t at = log.find("approval policy denied a request"); at != std::string::npos;
       at = log.find("approval policy denied a request", at + 1)) {
    ++refusals;
  }
  EXPECT_GE(refusals, std::size(denied_forms)) << log;
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
}

TEST_F(RunProcessTest, RealCodexLeavesEveryCommandToThePolicy) {
  const char* program = ::getenv("KORVEL_REAL_CODEX");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CODEX is not set";
  real_agent_leaves_every_command_to_the_policy(config::AgentKind::Codex, program);
}

TEST_F(RunProcessTest, RealClaudeCodeLeavesEveryCommandToThePolicy) {
  const char* program = ::getenv("KORVEL_REAL_CLAUDE");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  real_agent_leaves_every_command_to_the_policy(config::AgentKind::ClaudeCode, program);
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
    std::filesystem::create_directories(agent_dir);
    std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
    testing::write_file(agent_dir / "script", hanging);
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
      ASSERT_EQ(first.wait(30s), std::optional<int>(128 + SIGKILL));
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
    ASSERT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
    // What the daemon killed as it stopped (a git of the desk's return) may
    // still be dying, re-parented to this process: none of it may run on.
    EXPECT_TRUE(no_children_left());
  }
}

// Neither a run's end nor the daemon's stop leaves running what an agent
// started in a session of its own: a double-forked sleeper escapes the
// agent's process group, is orphaned at once, and must still go, reaped
// rather than left a zombie.
TEST_F(RunProcessTest, WhatAnAgentStartedInASessionOfItsOwnGoesWithTheRunAndWithTheDaemon) {
  enum class End { RunCompletes, DaemonStops };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"the run completes", End::RunCompletes}, {"the daemon stops", End::DaemonStops}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    const std::filesystem::path agent_dir = dirs.tmp / "agent";
    std::filesystem::create_directories(agent_dir);
    std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
    // The agent serves only once the test has seen its sleeper alive: a run
    // that completed first would end the sleeper before it was seen.
    const std::filesystem::path go = dirs.tmp / "go";
    testing::write_file(agent_dir / "script",
                        "orphan_sleeper 300\nwait_file " + go.string() + "\nserve\n");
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
          }
          return sleeper > 0;
        },
        30s))
        << record() << daemon.log();
    // Gone, and not even a zombie: whoever ended up its parent reaped it.
    auto gone = [sleeper] {
      ::waitpid(sleeper, nullptr, WNOHANG);  // ours once the daemon has exited
      return ::kill(sleeper, 0) != 0;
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
    ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
    EXPECT_TRUE(eventually_within(gone, 10s)) << "the sleeper outlived the daemon\n"
                                              << daemon.log();
    if (!gone()) ::kill(sleeper, SIGKILL);
    EXPECT_EQ(children_left_running(), "") << record() << daemon.log();
  }
}

// A cloud that answers every chat event 503 holds up none of a turn's own
// messages: they are posted beside the events, which are given up after a
// few seconds each, with one warning for the turn.
TEST_F(RunProcessTest, AChatTurnsOwnMessagesDoNotWaitForChatEventsTheCloudRefuses) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  testing::write_file(agent_dir / "script", "serve\n");
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = (agent_dir / "codex").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  cloud_->set_fault(testing::Endpoint::ChatSessionAction,
                    testing::Fault::server_error(503).for_action("events"));

  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  const std::string session = util::Uuid::new_v4().to_string();
  const std::string message = util::Uuid::new_v4().to_string();
  cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                   {"chat_session_id", session},
                                   {"message_id", message},
                                   {"content", "say hello"}});
  auto posted = [&](const std::string& action) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == action && p.message_id == message) return p.body;
    }
    return std::nullopt;
  };
  // Each refused event alone would hold a single lane for a minute and a half.
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("complete").has_value(); }, 30s))
      << daemon.log();
  EXPECT_TRUE(posted("started").has_value());
  EXPECT_EQ(posted("complete")->value("assistant_message", ""), "hello");
  std::size_t refused = 0;
  for (const auto& r : cloud_->requests()) refused += r.faulted;
  EXPECT_GT(refused, 0u) << "no chat event reached the cloud";
  const std::string_view warning = "chat events dropped; the cloud does not take them";
  // The turn's events are given up a few seconds after the first refusal.
  EXPECT_TRUE(
      eventually_within([&] { return daemon.log().find(warning) != std::string::npos; }, 30s))
      << daemon.log();

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
  const std::string log = daemon.log();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find(warning, at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

// A chat turn whose daemon is killed mid-turn is closed with the cloud by the
// next daemon ("daemon_restart"), through a cloud that fails the report at
// first; a turn that ended before the kill is left alone.
TEST_F(RunProcessTest, AChatTurnLostToAKilledDaemonIsClosedAfterTheRestart) {
  const struct {
    const char* name;
    const char* prompt;  // "slow" runs until interrupted; others complete
    bool lost;
  } cases[] = {{"killed mid-turn", "slow", true}, {"killed after the turn", "say hello", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    const std::filesystem::path agent_dir = dirs.tmp / "agent";
    std::filesystem::create_directories(agent_dir);
    std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
    testing::write_file(agent_dir / "script", "serve\n");
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    a.codex.binary = (agent_dir / "codex").string();
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
    const std::string id = a.runner_id.to_string();
    const std::string session = util::Uuid::new_v4().to_string();
    const std::string message = util::Uuid::new_v4().to_string();
    auto posted = [&](const std::string& action) -> std::optional<nlohmann::json> {
      for (const auto& p : cloud_->runner_posts()) {
        if (p.action == action && p.chat_session_id == session) return p.body;
      }
      return std::nullopt;
    };
    const std::filesystem::path record =
        config::runner_data_dir(dirs.paths, a.runner_id) / "chat_turns.json";
    const std::size_t opened = cloud_->runner(id)->sessions_opened;
    {
      DaemonProcess first(dirs, {"__run"}, {}, "first");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 20s))
          << first.log();
      cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                       {"chat_session_id", session},
                                       {"message_id", message},
                                       {"content", c.prompt}});
      const std::string step = c.lost ? "started" : "complete";
      ASSERT_TRUE(cloud_->wait_until([&] { return posted(step).has_value(); }, 30s)) << first.log();
      // Acknowledged: the next session open does not hand the message out again.
      ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s))
          << first.log();
      // On record until the cloud has the turn's ending.
      if (c.lost) {
        EXPECT_TRUE(std::filesystem::exists(record));
      } else {
        EXPECT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 10s));
      }
      first.signal(SIGKILL);
      ASSERT_EQ(first.wait(30s), std::optional<int>(128 + SIGKILL));
    }
    EXPECT_FALSE(posted("failed").has_value());
    if (!c.lost) continue;
    cloud_->inject_fault(testing::Endpoint::ChatSessionAction,
                         testing::Fault::server_error(503).for_action("failed"), 2);
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    ASSERT_TRUE(cloud_->wait_until([&] { return posted("failed").has_value(); }, 60s))
        << second.log();
    EXPECT_EQ(posted("failed")->value("code", ""), "daemon_restart") << second.log();
    EXPECT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 10s))
        << "the closed turn is still on record";
    second.signal(SIGTERM);
    ASSERT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
    cloud_->clear_faults();
    reap_ended_children();
  }
}

// A chat whose daemon is restarted between its turns resumes its agent's
// conversation from what the runner's folder kept, when the cloud's message
// names none; an id the cloud sends wins; a closed chat's record goes.
TEST_F(RunProcessTest, AChatResumesItsAgentsConversationAfterARestartWithoutTheCloudsId) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  testing::write_file(agent_dir / "script", "serve\n");
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = (agent_dir / "codex").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::string session = util::Uuid::new_v4().to_string();
  const std::filesystem::path kept =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_agent_sessions.json";
  auto completion = [&](const std::string& message) -> std::optional<nlohmann::json> {
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action == "complete" && p.message_id == message) return p.body;
    }
    return std::nullopt;
  };
  // The threads the fake app server was asked to resume, in order.
  auto resumed = [&] {
    std::vector<std::string> out;
    std::ifstream in(agent_dir / "record");
    for (std::string line; std::getline(in, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (!rec.is_object() || !rec.contains("stdin")) continue;
      auto msg = nlohmann::json::parse(rec["stdin"].get<std::string>(), nullptr, false);
      if (msg.is_object() && msg.value("method", "") == "thread/resume") {
        out.push_back(msg["params"].value("threadId", ""));
      }
    }
    return out;
  };
  auto turn = [&](DaemonProcess& daemon,
                  const std::optional<std::string>& thread) -> std::optional<nlohmann::json> {
    const std::string message = util::Uuid::new_v4().to_string();
    nlohmann::json body{{"type", "chat_user_message"},
                        {"chat_session_id", session},
                        {"message_id", message},
                        {"content", "say hello"}};
    if (thread) body["local_thread_id"] = *thread;
    cloud_->push_server_message(id, body);
    if (!cloud_->wait_until([&] { return completion(message).has_value(); }, 30s)) {
      ADD_FAILURE() << "no completion\n" << daemon.log();
      return std::nullopt;
    }
    return completion(message);
  };
  const struct {
    const char* what;
    std::optional<std::string> cloud_thread;  // the message's local_thread_id
    // What the agents were asked to resume so far (the fake's record grows
    // over its runs).
    std::vector<std::string> resumed;
  } restarts[] = {
      {"first start", std::nullopt, {}},
      {"the cloud sends no id", std::nullopt, {"th-1"}},
      {"the cloud's id wins", "th-cloud", {"th-1", "th-cloud"}},
  };
  std::size_t opened = 0;
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.what);
    DaemonProcess daemon(dirs_, {"__run"}, {}, std::string("daemon-") + std::to_string(opened));
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    auto done = turn(daemon, r.cloud_thread);
    ASSERT_TRUE(done);
    EXPECT_EQ(resumed(), r.resumed) << daemon.log();
    EXPECT_EQ(done->value("turn_id", ""), "th-1") << done->dump();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
    EXPECT_NE(testing::read_file(kept).find(session), std::string::npos);
  }
  // Closed: nothing of the chat's agent is kept.
  DaemonProcess daemon(dirs_, {"__run"}, {}, "closing");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  ASSERT_TRUE(turn(daemon, std::nullopt));
  cloud_->push_server_message(id, {{"type", "chat_close"}, {"chat_session_id", session}});
  EXPECT_TRUE(eventually_within(
      [&] { return testing::read_file(kept).find(session) == std::string::npos; }, 30s))
      << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
}

// What an agent writes to its standard error, or to its output as no frame
// of its protocol, reaches the daemon's log with its control characters
// escaped: no NUL, no terminal escape sequence.
TEST_F(RunProcessTest, AnAgentsStderrAndStrayOutputReachTheDaemonLogEscaped) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  const std::string nul(1, '\0');
  testing::write_file(agent_dir / "script", "stderr \x1b]0;retitled\x07 err-marker \x1b[2J" + nul +
                                                "end\n" +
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
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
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
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(FAKE_CODEX, agent_dir / "codex");
  testing::write_file(agent_dir / "script", R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
wait_file )" + (agent_dir / "go").string() + R"(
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
  ASSERT_EQ(daemon.wait(30s), std::optional<int>(0)) << daemon.log();
}

}  // namespace
}  // namespace korvel::daemon
