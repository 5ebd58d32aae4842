// The daemon's handlers over the real socket: a server started as the daemon
// starts it, its context filled with real files, routers and mailboxes.
#include "daemon/ipc_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "daemon/instance_lock.h"
#include "daemon/ipc_test_router.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "platform/local_socket.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "state/status_build.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/log.h"

namespace korvel::daemon {
namespace {

namespace log = util::log;
using ipc::Response;

template <typename T>
T on(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(
      async::with_timeout(std::move(body), std::chrono::seconds(60), async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  return std::move(*r);
}

config::RunnerConfig runner_block(std::string name, util::Uuid id, std::string dir) {
  config::RunnerConfig r;
  r.name = std::move(name);
  r.runner_id = id;
  r.project_slug = "proj";
  r.workspace.working_dir = std::move(dir);
  return r;
}

class IpcServiceTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  korvel::testing::TempDir dir;
  config::Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
  config::Config file_config = config::new_config("https://cloud.test");
  std::filesystem::path endpoint = config::ipc_socket_path(paths);

  std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> status =
      async::watch<std::uint64_t>(0);
  std::vector<IpcRunner> registry;
  std::vector<async::Receiver<cloud::MailboxEntry>> mailboxes;
  std::vector<config::RunnerConfig> hot_added;
  std::optional<Error> hot_add_failure;
  std::atomic<int> stops{0};
  std::mutex m;
  config::Config shared_config;  // guarded by m
  IpcServiceContext context;
  async::TaskHandle<void> server;

  void SetUp() override {
    ASSERT_TRUE(config::save_config(paths, file_config).ok());
    context.paths = paths;
    context.started = ipc::DaemonIdentity::of(file_config);
    context.build_status_snapshot = [this]() -> async::awaitable<ipc::StatusSnapshot> {
      ipc::StatusSnapshot s;
      s.daemon.uptime_secs = status.first.borrow();
      co_return s;
    };
    context.status_template = status.second;
    context.publish_status_change = [this] { status.first.send_modify([](auto& v) { ++v; }); };
    context.lookup_runners = [this]() -> async::awaitable<std::vector<IpcRunner>> {
      co_return registry;
    };
    context.replace_shared_config = [this](config::Config c) {
      std::lock_guard lock(m);
      shared_config = std::move(c);
    };
    context.request_reconnect = [] { return std::size_t{0}; };
    context.request_disconnect = [] { return std::size_t{0}; };
    context.hot_add_runner = [this](config::RunnerConfig r) -> async::awaitable<Status> {
      if (hot_add_failure) co_return Err(*hot_add_failure);
      hot_added.push_back(std::move(r));
      co_return Status{};
    };
    context.request_stop = [this] { ++stops; };
  }
  void TearDown() override { server.cancel(); }

  void start() {
    // As the daemon does first: clients serve only the process that the
    // instance lock and record name.
    std::filesystem::create_directories(endpoint.parent_path());
    auto lock = take_instance_lock(endpoint, ipc::ipc_socket_file(endpoint));
    ASSERT_TRUE(lock.ok()) << lock.error().full();
    instance.emplace(std::move(lock).value());
    server = start_ipc_server(rt.get_executor(), endpoint, make_ipc_service(context));
  }
  std::optional<InstanceLock> instance;

  IpcRunner& add_runner(std::string name) {
    auto [tx, rx] = async::channel<cloud::MailboxEntry>(4);
    mailboxes.push_back(std::move(rx));
    registry.push_back(IpcRunner{name, util::Uuid::new_v4(), dir / "data" / "runners" / name,
                                 std::make_shared<ipc_test::RouterHandle>(), tx});
    return registry.back();
  }

  Response call(ipc::Request request) {
    auto conn = on(rt, ipc::ipc_connect(rt.get_executor(), endpoint));
    if (!conn.ok()) throw std::runtime_error(conn.error().full());
    auto reply = on(rt, ipc::ipc_call(*conn, std::move(request)));
    if (!reply.ok()) throw std::runtime_error(reply.error().full());
    return std::move(reply).value();
  }
  std::string error_message(ipc::Request request) {
    Response r = call(std::move(request));
    if (auto* e = std::get_if<ipc::response::Error>(&r)) return e->error.message;
    return "replied " + std::string(ipc::result_name(r));
  }
};

TEST_F(IpcServiceTest, QueriesOfAnUnknownRunnerNameTheRegisteredOnes) {
  add_runner("zed");
  add_runner("amy");
  start();
  const std::string expected = "no runner named Amy; configured: [amy, zed]";
  const std::vector<ipc::Request> requests = {
      ipc::request::RunsList{std::nullopt, "Amy"},
      ipc::request::RunsGet{util::Uuid::new_v4(), "Amy"},
      ipc::request::ApprovalsList{"Amy"},
      ipc::request::ApprovalsDecide{"a", ipc::ApprovalDecision::Accept, "Amy"},
      ipc::request::RunnerRemoveLocal{"Amy"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(std::string(ipc::method_name(r)));
    EXPECT_EQ(error_message(r), expected);
  }
}

TEST_F(IpcServiceTest, EmptyDaemonAnswersListsAndControlRequests) {
  start();
  struct Case {
    ipc::Request request;
    std::string_view result;
  };
  const std::vector<Case> cases = {
      {ipc::request::StatusGet{}, "status"},        {ipc::request::RunsList{}, "runs"},
      {ipc::request::ApprovalsList{}, "approvals"}, {ipc::request::RunnerReconnect{}, "ack"},
      {ipc::request::RunnerDisconnect{}, "ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ipc::method_name(c.request)));
    EXPECT_EQ(ipc::result_name(call(c.request)), c.result);
  }
  EXPECT_EQ(error_message(ipc::request::RunsGet{util::Uuid::new_v4()}), "run not found");
  EXPECT_EQ(error_message(ipc::request::ApprovalsDecide{"x", ipc::ApprovalDecision::Accept}),
            "approval not found or already resolved");
  EXPECT_EQ(error_message(ipc::request::DoctorRun{}),
            "doctor checks are not available on this daemon");
}

TEST_F(IpcServiceTest, RunsAndApprovalsComeFromTheRunnersRecords) {
  IpcRunner& a = add_runner("a");
  ipc::RunSummary s;
  s.run_id = util::Uuid::new_v4();
  s.status = "completed";
  s.started_at = util::Timestamp::from_unix(1'700'000'000);
  run::RunsIndex index;
  index.runs[s.run_id] = s;
  ASSERT_TRUE(run::update_runs_index(index, a.data_dir).ok());
  ipc::ApprovalRecord pending;
  pending.approval_id = "appr";
  pending.run_id = s.run_id;
  pending.requested_at = s.started_at;
  pending.status = ipc::ApprovalPending{};
  auto reg = [&]() -> async::awaitable<bool> {
    co_await a.router->register_pending_approval(s.run_id, pending);
    co_return true;
  };
  ASSERT_TRUE(on(rt, reg()));
  start();

  auto runs = std::get<ipc::response::Runs>(call(ipc::request::RunsList{std::nullopt, "a"}));
  EXPECT_EQ(runs.runs, std::vector<ipc::RunSummary>{s});
  auto got = std::get<ipc::response::Run>(call(ipc::request::RunsGet{s.run_id}));
  EXPECT_EQ(got.detail.summary, s);
  auto approvals = std::get<ipc::response::Approvals>(call(ipc::request::ApprovalsList{}));
  ASSERT_EQ(approvals.approvals.size(), 1u);
  EXPECT_EQ(approvals.approvals[0].approval_id, "appr");
  EXPECT_EQ(ipc::result_name(call(ipc::request::ApprovalsDecide{
                "appr", ipc::ApprovalDecision::Accept, std::nullopt})),
            "ack");
  // A second answer (another client's) is told how the first one went.
  EXPECT_EQ(error_message(ipc::request::ApprovalsDecide{"appr", ipc::ApprovalDecision::Decline}),
            "already answered elsewhere: accepted");
}

// A history longer than one reply line reaches the client with its newest
// entries, the run's end among them, and the reply says how many older ones
// it left out.
TEST_F(IpcServiceTest, AHistoryTooLongForOneReplyKeepsItsEnd) {
  IpcRunner& a = add_runner("a");
  ipc::RunSummary s;
  s.run_id = util::Uuid::new_v4();
  s.status = "completed";
  s.started_at = util::Timestamp::from_unix(1'700'000'000);
  run::RunsIndex index;
  index.runs[s.run_id] = s;
  ASSERT_TRUE(run::update_runs_index(index, a.data_dir).ok());
  std::string text = run::serialize_history_entry(
                         run::history_header(s.run_id, "long", std::nullopt, s.started_at)) +
                     "\n";
  std::size_t entries = 1;
  const std::string padding(64 * 1024, 'p');
  for (int n = 0; text.size() < platform::kDefaultMaxLine + (2 << 20); ++n, ++entries) {
    text += R"({"kind":"codex_event","ts":"2026-01-01T00:00:00Z","method":"m","params":")" +
            std::to_string(n) + ":" + padding + "\"}\n";
  }
  text += run::serialize_history_entry(
              run::history::Footer{s.started_at, "completed", std::nullopt, std::nullopt}) +
          "\n";
  ++entries;
  korvel::testing::write_file(run::run_history_path(a.data_dir, s.run_id), text);
  start();

  log::CaptureSink sink;
  auto got = std::get<ipc::response::Run>(call(ipc::request::RunsGet{s.run_id, "a"}));
  const auto& events = got.detail.events;
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(got.detail.truncated);
  EXPECT_EQ(got.detail.events_left_out + events.size(), entries);
  EXPECT_EQ(events.back()["kind"], "footer");
  // The newest events, none missing before the footer.
  const std::string last = events[events.size() - 2]["params"];
  EXPECT_EQ(last.substr(0, last.find(':')), std::to_string(entries - 3));
  const std::string first = events.front()["params"];
  EXPECT_EQ(std::stoul(first.substr(0, first.find(':'))), got.detail.events_left_out - 1);
  EXPECT_TRUE(sink.contains("older ones left out")) << ::testing::PrintToString(sink.lines());
}

TEST_F(IpcServiceTest, RemovalIsDeliveredToTheRunnersMailbox) {
  add_runner("gone");
  const util::Uuid keep_id = add_runner("keep").runner_id;
  mailboxes.erase(mailboxes.begin());  // the first runner's loop has ended
  start();
  EXPECT_EQ(ipc::result_name(call(ipc::request::RunnerRemoveLocal{"keep"})), "ack");
  auto take = [this]() -> async::awaitable<std::optional<cloud::MailboxEntry>> {
    co_return co_await mailboxes.front().recv();
  };
  auto entry = on(rt, take());
  ASSERT_TRUE(entry);
  auto* remove = std::get_if<cloud::ServerMsg::RemoveRunner>(&entry->message.value);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->runner_id, keep_id);
  EXPECT_EQ(remove->reason, "local removal via korvel CLI");
  EXPECT_EQ(entry->runner_id, keep_id);
  EXPECT_EQ(error_message(ipc::request::RunnerRemoveLocal{"gone"}),
            "delivering synthesized RemoveRunner to gone mailbox (loop may have already exited)");
}

TEST_F(IpcServiceTest, ActivationStartsTheFilesRunnerOnlyUnderTheSameIdentity) {
  start();
  const util::Uuid id = util::Uuid::new_v4();
  file_config.runner.push_back(runner_block("fresh", id, (dir / "w").string()));
  ASSERT_TRUE(config::save_config(paths, file_config).ok());
  EXPECT_EQ(ipc::result_name(call(ipc::request::RunnerActivateLocal{"fresh"})), "ack");
  ASSERT_EQ(hot_added.size(), 1u);
  EXPECT_EQ(hot_added[0].runner_id, id);

  EXPECT_EQ(error_message(ipc::request::RunnerActivateLocal{"Fresh"}),
            "no configured runner named Fresh");
  hot_add_failure = Error("failed to start worktree pool");
  EXPECT_EQ(error_message(ipc::request::RunnerActivateLocal{"fresh"}),
            "failed to start worktree pool");

  file_config.cli.emplace();
  file_config.cli->token = "new-login";
  ASSERT_TRUE(config::save_config(paths, file_config).ok());
  EXPECT_EQ(error_message(ipc::request::RunnerActivateLocal{"fresh"}),
            "daemon identity changed; restart before activating a runner");
  std::filesystem::remove(config::config_toml_path(paths));
  EXPECT_TRUE(
      error_message(ipc::request::RunnerActivateLocal{"fresh"}).starts_with("reading config at"));
  EXPECT_EQ(hot_added.size(), 1u);
}

TEST_F(IpcServiceTest, ConfigUpdateReplacesTheSnapshotAndPublishes) {
  start();
  const auto before = status.first.borrow();
  auto patch = nlohmann::json{{"daemon", {{"log_level", "debug"}}}};
  EXPECT_EQ(ipc::result_name(call(ipc::request::ConfigUpdate{patch, std::nullopt})), "ack");
  auto read = [this] {
    std::lock_guard lock(m);
    return shared_config.daemon.log_level;
  };
  EXPECT_EQ(read(), "debug");
  EXPECT_EQ(status.first.borrow(), before + 1);
  auto got = std::get<ipc::response::Config>(call(ipc::request::ConfigGet{}));
  EXPECT_EQ(got.config["daemon"]["log_level"], "debug");

  // A refused patch changes neither the file nor the snapshot.
  auto bad = nlohmann::json{
      {"daemon", {{"log_level", "trace"}}},
      {"workdir", nlohmann::json::array({{{"name", "w"}, {"path", "/r"}, {"pool_size", 0}}})}};
  Response refused = call(ipc::request::ConfigUpdate{bad, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<ipc::response::Error>(refused));
  EXPECT_EQ(std::get<ipc::response::Error>(refused).error.code, 400);
  EXPECT_EQ(read(), "debug");
  EXPECT_EQ(status.first.borrow(), before + 1);
}

TEST_F(IpcServiceTest, StopRequestShutsTheDaemonDown) {
  start();
  EXPECT_EQ(ipc::result_name(
                call(ipc::request::ApprovalsDecide{"__stop__", ipc::ApprovalDecision::Accept})),
            "ack");
  // The stop is requested once the ack is out, so it may land just after it.
  for (int i = 0; i < 5000 && stops == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stops, 1);
}

TEST_F(IpcServiceTest, ASecondServerOnATakenEndpointFailsAndTheFirstKeepsAnswering) {
  KORVEL_SKIP_UNDER_WINE(testing::windows_gap::kWineFirstPipeInstance);
  log::CaptureSink sink;
  start();
  auto second = start_ipc_server(rt.get_executor(), endpoint, make_ipc_service(context));
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(sink.contains("ipc server exited: creating named pipe"));
  EXPECT_EQ(ipc::result_name(call(ipc::request::StatusGet{})), "status");
}

// The stream follows the daemon-wide version: a change of any runner's
// record reaches the subscriber, and the last frame shows every change.
TEST_F(IpcServiceTest, StatusStreamSeesEveryRunnersChanges) {
  state::StatusVersion version;
  auto state_of = [&](std::string name) {
    config::Config one = file_config;
    one.runner = {runner_block(name, util::Uuid::new_v4(), (dir / name).string())};
    return state::new_shared_state(one, version);
  };
  state::DaemonSharedState daemon_state = state::new_shared_state(file_config, version);
  state::DaemonSharedState a = state_of("a");
  state::DaemonSharedState b = state_of("b");
  context.build_status_snapshot = [=]() -> async::awaitable<ipc::StatusSnapshot> {
    std::vector<state::DaemonSharedState> runners{a, b};
    std::vector<workspace::WorktreePool> pools;
    co_return co_await build_status_snapshot(daemon_state, std::move(runners), std::move(pools));
  };
  context.status_template = version.subscribe();
  start();

  auto conn = on(rt, ipc::ipc_connect(rt.get_executor(), endpoint));
  ASSERT_TRUE(conn.ok());
  auto send = on(rt, conn->stream().write_line(R"({"method":"status_subscribe"})"));
  ASSERT_TRUE(send.ok());
  // The connected flags of runners a and b in the next frame.
  auto next = [&]() -> std::pair<std::string, std::string> {
    auto line = on(rt, conn->stream().read_line());
    if (!line.ok() || !*line) throw std::runtime_error("stream ended");
    auto reply = ipc::deserialize_response(**line);
    if (!reply.ok()) throw std::runtime_error(reply.error().full());
    const ipc::StatusSnapshot* s = nullptr;
    if (auto* f = std::get_if<ipc::response::Status>(&*reply)) s = &f->snapshot;
    if (auto* f = std::get_if<ipc::response::StatusDelta>(&*reply)) s = &f->snapshot;
    if (!s) throw std::runtime_error("not a status frame");
    std::string flags;
    for (const auto& r : s->runners) flags += r.name + (r.connected ? "+" : "-");
    return {std::string(ipc::result_name(*reply)), flags};
  };
  EXPECT_EQ(next(), (std::pair<std::string, std::string>{"status", "a-b-"}));
  set_connected(a, true);
  EXPECT_EQ(next(), (std::pair<std::string, std::string>{"status_delta", "a+b-"}));
  set_connected(b, true);
  auto frame = next();
  while (frame.second != "a+b+") frame = next();  // a frame may show a state in between
  EXPECT_EQ(frame.first, "status_delta");
}

}  // namespace
}  // namespace korvel::daemon
