// The status command's layouts, from snapshots built here, and the command
// itself run as a program without a daemon and against a real `korvel __run`.
#include "cli/status_command.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

// The end-to-end half runs the program against the fake cloud, a Linux program.
#ifndef _WIN32
#include "cli/e2e_test_util.h"
#endif
#include "config/paths.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::cli {
namespace status_command_t {

using util::Timestamp;

const Timestamp kNow = Timestamp::from_unix(1'800'000'000);

TEST(StatusText, RelativeTimesAtTheirBounds) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"}, {3600, "1h ago"},
      {86399, "23h ago"}, {86400, "1d ago"}, {0, "0s ago"},     {-2, "just now"}};
  for (const auto& [ago, text] : cases)
    EXPECT_EQ(relative_time(kNow - std::chrono::seconds(ago), kNow), text) << ago;
  EXPECT_EQ(relative_time(kNow + std::chrono::milliseconds(500), kNow), "0s ago");
}

TEST(StatusText, UpdateAdvisoryLines) {
  struct Case {
    ipc::UpdateAdvisory u;
    std::string line;
  };
  const Case cases[] = {
      {{"0.1.23-rc.7", std::nullopt, std::nullopt, "0.1.23", true},
       "  update: REQUIRED — cloud floor v0.1.23; swap pending\n"},
      {{"0.1.23-rc.7", std::nullopt, std::nullopt, "0.1.23", false},
       "  update: REQUIRED — cloud floor v0.1.23; run `korvel update --restart`\n"},
      {{"0.1.22", "0.1.23", std::nullopt, "0.1.23", false},
       "  update: REQUIRED — cloud floor v0.1.23; restart to apply\n"},
      {{"0.1.23-rc.7", std::nullopt, "0.1.23-rc.9", std::nullopt, false}, ""},
      {{"0.1.22", "0.1.24", "0.1.24", "bogus", false},
       "  update: restart to apply v0.1.24 (running v0.1.22)\n"},
      {{"0.1.22", std::nullopt, "0.1.24", std::nullopt, true},
       "  update: v0.1.24 pending swap (running v0.1.22)\n"},
      {{"0.1.22", std::nullopt, "0.1.24", std::nullopt, false},
       "  update: v0.1.24 available — run `korvel update --restart`\n"},
      {{"0.1.24", std::nullopt, "0.1.24", std::nullopt, false}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(update_advisory_line(c.u), c.line) << c.line;
}

ipc::StatusSnapshot sample() {
  ipc::StatusSnapshot s;
  s.daemon.cloud_url = "https://cloud.example";
  s.daemon.connected = true;
  s.daemon.update = ipc::UpdateAdvisory{"0.1.22", std::nullopt, "0.1.24", std::nullopt, true};
  ipc::RunnerStatusSnapshot busy;
  busy.name = "build";
  busy.project_slug = "ENG";
  busy.status = ipc::RunnerStatus::Busy;
  busy.connected = true;
  busy.current_run = ipc::CurrentRunSummary{
      *util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), std::nullopt, "starting", {}, 7};
  busy.approvals_pending = 2;
  ipc::RunnerStatusSnapshot idle;
  idle.name = "docs";
  idle.status = ipc::RunnerStatus::AwaitingReauth;
  idle.connected = true;
  ipc::RunnerStatusSnapshot gone;
  gone.name = "old";
  gone.consecutive_bootstrap_failures = 3;
  ipc::RunnerStatusSnapshot seen;
  seen.name = "lab";
  seen.project_slug = "OPS";
  seen.last_session_open = kNow - std::chrono::seconds(120);
  s.runners = {busy, idle, gone, seen};
  ipc::PoolSnapshot ok;
  ok.workdir_name = "main";
  ok.pool_size = 3;
  ok.busy = 1;
  ok.queue = {util::Uuid::new_v4(), util::Uuid::new_v4()};
  ok.config_changes = {{"core.hookspath", ipc::ConfigChangeAction::PutBack,
                        kNow - std::chrono::seconds(300),
                        *util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  ipc::PoolSnapshot sick;
  sick.workdir_name = "side";
  sick.pool_size = 1;
  sick.healthy = false;
  s.pools = {ok, sick};
  return s;
}

// The line under a runner says what it is doing, or why it no longer does.
TEST(StatusText, ChatTurnsAndEndedRunners) {
  const util::Uuid session = *util::Uuid::parse("5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11");
  const util::Uuid other = *util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  struct Case {
    const char* what;
    std::function<void(ipc::RunnerStatusSnapshot&)> set;
    std::string block;
  };
  const Case cases[] = {
      {"a chat turn", [&](auto& r) { r.chat_turns = {session}; },
       "  chat — Busy project=(no project)\n"
       "    chat turn running: 5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11\n"},
      {"two sessions' turns",
       [&](auto& r) {
         r.chat_turns = {session, other};
       },
       "  chat — Busy project=(no project)\n"
       "    chat turn running: 5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11\n"
       "    chat turn running: 0f8fad5b-d9cb-469f-a165-70867728950e\n"},
      {"one of two turns waiting for an approval",
       [&](auto& r) {
         r.chat_turns = {session, other};
         r.chat_turns_awaiting_approval = {other};
         r.approvals_pending = 1;
       },
       "  chat — Busy project=(no project)\n"
       "    chat turn running: 5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11\n"
       "    chat turn waiting for approval: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
       "    approvals pending: 1\n"},
      {"busy, from a daemon that does not list chat turns", [](auto&) {},
       "  chat — Busy project=(no project)\n    chat turn running\n"},
      {"ended",
       [](auto& r) {
         r.connected = false;
         r.end_reason = "auth: refresh_token_replayed";
       },
       "  chat — ENDED project=(no project) (auth: refresh_token_replayed)\n"},
      {"ended, with cloud text that must not drive the terminal",
       [](auto& r) {
         r.connected = false;
         r.end_reason = "revoked by the cloud: \x1b[2Jgone";
       },
       "  chat — ENDED project=(no project) (revoked by the cloud: \\u{1b}[2Jgone)\n"},
      {"a run's ending the cloud refused",
       [&](auto& r) {
         r.refused_endings = {{session, "server: HTTP 404: {\"error\":\"run_not_found\"}\x1b[2J"}};
       },
       "    the cloud refused the ending of run 5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11: server: HTTP "
       "404: {\"error\":\"run_not_found\"}\\u{1b}[2J\n"},
  };
  for (const Case& c : cases) {
    ipc::StatusSnapshot s = sample();
    ipc::RunnerStatusSnapshot r;
    r.name = "chat";
    r.status = ipc::RunnerStatus::Busy;
    r.connected = true;
    c.set(r);
    s.runners = {r};
    s.pools.clear();
    EXPECT_NE(status_text(s, kNow).find(c.block), std::string::npos) << c.what << "\n"
                                                                     << status_text(s, kNow);
  }
}

TEST(StatusText, HumanLayout) {
  EXPECT_EQ(status_text(sample(), kNow),
            "daemon — connected https://cloud.example\n"
            "  update: v0.1.24 pending swap (running v0.1.22)\n"
            "  build — Busy project=ENG\n"
            "    current run: 0f8fad5b-d9cb-469f-a165-70867728950e (starting); events=7\n"
            "    approvals pending: 2\n"
            "  docs — AwaitingReauth project=(no project)\n"
            "    idle\n"
            "  old — DISCONNECTED project=(no project) (never connected; 3 failed attempts)\n"
            "  lab — DISCONNECTED project=OPS (last connected 2m ago)\n"
            "  workdir main — 1/3 desks busy, 2 queued\n"
            "    workspace configuration: put back core.hookspath (changed while run "
            "0f8fad5b-d9cb-469f-a165-70867728950e held a desk; 5m ago)\n"
            "  workdir side — 0/1 desks busy, 0 queued UNHEALTHY: (unknown)\n");
  ipc::StatusSnapshot empty = sample();
  empty.runners.clear();
  empty.daemon.update.reset();
  empty.daemon.connected = false;
  EXPECT_EQ(status_text(empty, kNow),
            "daemon — disconnected https://cloud.example\n  no runners configured\n");
  // A daemon whose pipe cannot take new clients says so (the clients it has
  // still read its status).
  empty.daemon.ipc_unavailable = "Access is denied. (os error 5)";
  EXPECT_EQ(status_text(empty, kNow),
            "daemon — disconnected https://cloud.example\n"
            "  IPC: unavailable to new clients (Access is denied. (os error 5)); retrying\n"
            "  no runners configured\n");
}

// What the pool did with a change to the clone's configuration, by the key's
// name alone.
TEST(StatusText, PoolConfigurationChanges) {
  const util::Uuid run = *util::Uuid::parse("5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11");
  const util::Timestamp at = kNow - std::chrono::seconds(7);
  struct Case {
    ipc::PoolConfigChange change;
    const char* line;
  };
  const Case cases[] = {
      {{"core.hookspath", ipc::ConfigChangeAction::PutBack, at, run},
       "    workspace configuration: put back core.hookspath (changed while run "
       "5b7c0c3e-4f7a-4d2e-9b55-2f1d1c0a9e11 held a desk; 7s ago)\n"},
      {{"remote.origin.pushurl", ipc::ConfigChangeAction::PutBack, at, std::nullopt},
       "    workspace configuration: put back remote.origin.pushurl (changed while an agent could "
       "work there; 7s ago)\n"},
      {{"core.hookspath", ipc::ConfigChangeAction::Taken, at, std::nullopt},
       "    workspace configuration: kept the user's change to core.hookspath (made while no "
       "agent worked there; 7s ago)\n"},
      // A key is text an agent chose (a rewrite rule's URL).
      {{"url.\x1b]0;x\x07.insteadof", ipc::ConfigChangeAction::PutBack, at, std::nullopt},
       "    workspace configuration: put back url.\\u{1b}]0;x\\u{7}.insteadof (changed while an "
       "agent could work there; 7s ago)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_config_change_line(c.change, kNow), c.line);
    // Under its pool, in the order the pool kept them.
    ipc::StatusSnapshot s = sample();
    s.pools[1].config_changes = {c.change, c.change};
    const std::string text = status_text(s, kNow);
    const std::string under = "UNHEALTHY: (unknown)\n" + std::string(c.line) + c.line;
    EXPECT_NE(text.find(under), std::string::npos) << text;
  }
}

// Every text of the snapshot came from the cloud or a file it shaped: none
// reaches the terminal with its escape sequences intact.
TEST(StatusText, CloudTextIsEscaped) {
  const std::string osc = "\x1b]0;owned\x07";
  ipc::StatusSnapshot s = sample();
  s.daemon.cloud_url += osc;
  s.daemon.update->latest_announced = "0.1.24" + osc;
  s.runners[0].name += osc;
  s.runners[0].project_slug = "ENG\x1b[31m";
  s.runners[0].current_run->status += osc;
  s.runners[3].name +=
      "\xc2\x9b"
      "2J";  // C1 CSI
  s.pools[0].workdir_name += osc;
  s.pools[1].unhealthy_reason = "broken" + osc;
  const std::string text = status_text(s, kNow);
  EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_NE(text.find("  build\\u{1b}]0;owned\\u{7} — Busy project=ENG\\u{1b}[31m\n"),
            std::string::npos)
      << text;
}

TEST(StatusJson, SortedAtEveryDepthAndPretty) {
  EXPECT_EQ(status_json(std::nullopt, "inactive"),
            "{\n  \"daemon\": null,\n  \"service\": \"inactive\"\n}\n");
  ipc::StatusSnapshot s;
  s.daemon.cloud_url = "u";
  std::string text = status_json(s, "x");
  EXPECT_EQ(text,
            "{\n  \"daemon\": {\n    \"daemon\": {\n      \"cloud_url\": \"u\",\n      "
            "\"connected\": false,\n      \"uptime_secs\": 0\n    },\n    \"runners\": []\n  },\n"
            "  \"service\": \"x\"\n}\n");
  std::string full = status_json(sample(), "x");
  EXPECT_LT(full.find("\"pools\""), full.find("\"runners\""));
  EXPECT_LT(full.find("\"name\": \"build\""), full.find("\"name\": \"docs\"")) << "order kept";
}

#ifndef _WIN32
class StatusE2E : public e2e::CloudE2E {};

TEST_F(StatusE2E, NoDaemon) {
  auto human = korvel({"status"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.rfind("service: ", 0), 0u);
  EXPECT_TRUE(human.out.ends_with("\ndaemon: not reachable via IPC (service may be stopped)\n"))
      << human.out;
  auto json = korvel({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_TRUE(doc["daemon"].is_null());
  ASSERT_TRUE(doc["service"].is_string());
  EXPECT_EQ(human.out, "service: " + doc["service"].get<std::string>() +
                           "\ndaemon: not reachable via IPC (service may be stopped)\n");
}

// A daemon too busy to serve the call is named as such, not as unreachable.
TEST_F(StatusE2E, BusyDaemonIsNamedAsSuch) {
  async::Runtime rt(1);
  auto listener = ipc::ipc_listen(rt.get_executor(), config::ipc_socket_path(paths));
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  auto busy = [](platform::LocalListener l) -> async::awaitable<void> {
    for (;;) {
      auto s = co_await l.accept();
      if (!s.ok()) co_return;
      (void)co_await s->read_line();
      (void)co_await s->write_line(
          R"({"result":"error","data":{"code":503,"message":"daemon busy: 256 IPC connections already open, all in use"}})");
    }
  };
  auto task = rt.spawn(busy(std::move(listener).value()));
  auto human = korvel({"status"});
  task.cancel();
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(human.out.ends_with(
      "\ndaemon: running but too busy to answer (daemon busy: 256 IPC connections already open, "
      "all in use); try again shortly\n"))
      << human.out;
}

// A real daemon (offline, no runners) of a machine-token host (without
// runners only such a host has a daemon to run), its standard error in
// `log_file`; waits until `korvel status --json` shows it. The pid, -1 when
// it could not be started.
class DaemonE2E : public StatusE2E {
 protected:
  pid_t start_daemon(nlohmann::json& doc) {
    sign_in();
    config::Config c = saved();
    c.cli->token = "dm_machine";
    c.daemon.dev_machine_id = util::Uuid::new_v4();
    if (!config::save_config(paths, c).ok()) return -1;
    std::vector<std::string> argv{KORVEL_BINARY, "--config-dir",          paths.config_dir.string(),
                                  "--data-dir",  paths.data_dir.string(), "__run",
                                  "--offline"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The daemon's log as a service backend keeps it: a file, and colour
    // allowed by the environment.
    log_file = (paths.data_dir / "daemon-test.log").string();
    std::filesystem::create_directories(paths.data_dir);
    posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ::unsetenv("NO_COLOR");
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, argv[0].c_str(), &actions, nullptr, raw.data(), environ) != 0)
      daemon = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; daemon > 0 && i < 100; ++i) {
      auto json = korvel({"status", "--json"});
      doc = nlohmann::json::parse(json.out, nullptr, false);
      if (doc.is_object() && doc["daemon"].is_object()) break;
      ::usleep(100'000);
    }
    return daemon;
  }
  void stop_daemon(pid_t daemon) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }

  std::string log_file;  // set by start_daemon: the folders are made in SetUp
};

TEST_F(DaemonE2E, RealDaemon) {
  nlohmann::json doc;
  const pid_t daemon = start_daemon(doc);
  ASSERT_GT(daemon, 0);
  auto human = korvel({"status"});
  // The daemon serves the doctor's report over the socket as well.
  std::optional<ipc::Response> doctor;
  {
    async::Runtime rt(1);
    doctor = rt.block_on([](std::filesystem::path socket) -> async::awaitable<ipc::Response> {
      auto conn = co_await ipc::ipc_connect(co_await boost::asio::this_coro::executor, socket);
      if (!conn.ok()) co_return ipc::response::Error{{500, conn.error().full()}};
      auto reply = co_await ipc::ipc_call(*conn, ipc::request::DoctorRun{});
      if (!reply.ok()) co_return ipc::response::Error{{500, reply.error().full()}};
      co_return std::move(reply).value();
    }(config::ipc_socket_path(paths)));
  }
  stop_daemon(daemon);
  const std::string log = korvel::testing::read_file(log_file);
  EXPECT_NE(log.find(" INFO korvel::cli::run: starting daemon"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "colour codes in the log file";
  ASSERT_TRUE(doc.is_object() && doc["daemon"].is_object()) << doc.dump();
  EXPECT_EQ(doc["daemon"]["daemon"]["cloud_url"], cloud.url());
  EXPECT_EQ(doc["daemon"]["runners"], nlohmann::json::array());
  EXPECT_TRUE(
      human.out.ends_with("daemon — disconnected " + cloud.url() + "\n  no runners configured\n"))
      << human.out;
  ASSERT_TRUE(doctor);
  const auto* report = std::get_if<ipc::response::Doctor>(&*doctor);
  ASSERT_TRUE(report) << ipc::result_name(*doctor);
  bool git_checked = false;
  for (const auto& check : report->report.checks) git_checked |= check.name == "git";
  EXPECT_TRUE(git_checked);
}

// Status subscribers that never leave (a desktop or terminal UI that leaks
// them) hold a share of the daemon's slots only: with 300 of them, more than
// the daemon has slots, the status command is still answered, and the
// oldest subscribers were the ones closed.
TEST_F(DaemonE2E, StatusIsAnsweredBesideThreeHundredSubscribers) {
  nlohmann::json doc;
  const pid_t daemon = start_daemon(doc);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(doc.is_object() && doc["daemon"].is_object()) << doc.dump();
  constexpr int kSubscribers = 300;
  async::Runtime rt(1);
  std::vector<ipc::IpcConnection> subscribers;
  int subscribed = 0;
  for (int i = 0; i < kSubscribers; ++i) {
    auto first = rt.block_on(
        [](std::filesystem::path socket) -> async::awaitable<Result<ipc::IpcConnection>> {
          auto conn = co_await ipc::ipc_connect(co_await boost::asio::this_coro::executor, socket);
          if (!conn.ok()) co_return Err(std::move(conn).error());
          CO_TRY(co_await conn->stream().write_line(R"({"method":"status_subscribe"})"));
          CO_TRY_ASSIGN(auto line, co_await conn->stream().read_line());
          if (!line || !line->starts_with(R"({"result":"status")"))
            co_return Err(Error("no status frame: " + line.value_or("the stream ended")));
          co_return std::move(conn).value();
        }(config::ipc_socket_path(paths)));
    if (!first.ok()) {
      ADD_FAILURE() << "subscriber " << i << ": " << first.error().full();
      break;
    }
    subscribers.push_back(std::move(first).value());
    ++subscribed;
  }
  auto status = korvel({"status", "--json"});
  auto answered = nlohmann::json::parse(status.out, nullptr, false);
  // Each of the oldest was closed for a newcomer: its stream ends.
  int closed = 0;
  for (int i = 0; i < subscribed - 128; ++i) {
    // Bounded only so that a subscriber left open fails the test instead of
    // hanging it.
    auto end = rt.block_on(async::with_timeout(
        subscribers[static_cast<std::size_t>(i)].stream().read_line(), std::chrono::seconds(30)));
    closed += end && end->ok() && !end->value() ? 1 : 0;
  }
  subscribers.clear();
  stop_daemon(daemon);
  EXPECT_EQ(subscribed, kSubscribers);
  ASSERT_TRUE(answered.is_object() && answered["daemon"].is_object()) << status.out << status.err;
  EXPECT_EQ(closed, kSubscribers - 128);
}
#endif

}  // namespace status_command_t
}  // namespace korvel::cli
