#include "state/shared_state.h"

#include <gtest/gtest.h>

#include "state/outbound_sender.h"
#include "state/runner_instance.h"
#include "state/status_build.h"
#include "util/async/test_helpers.h"

namespace korvel::state {
namespace {

using async::test::run;
using model::RunnerStatus;

config::RunnerConfig runner_named(std::string name, std::uint8_t id_byte) {
  config::RunnerConfig r;
  r.name = std::move(name);
  util::Uuid::Bytes b{};
  b[15] = id_byte;
  r.runner_id = util::Uuid(b);
  return r;
}

config::Config config_with(std::vector<config::RunnerConfig> runners, bool observability = true) {
  config::Config c = config::new_config("https://cloud.example");
  c.daemon.agent_observability_v1 = observability;
  c.runner = std::move(runners);
  return c;
}

ipc::CurrentRunSummary run_summary(std::uint8_t id_byte) {
  util::Uuid::Bytes b{};
  b[0] = id_byte;
  ipc::CurrentRunSummary s;
  s.run_id = util::Uuid(b);
  s.status = "preparing";
  return s;
}

// A router that reports a fixed number of pending approvals.
class CountingRouter final : public ApprovalRouterHandle {
 public:
  explicit CountingRouter(std::size_t n) : n_(n) {}
  async::BroadcastReceiver<ipc::ApprovalRecord> subscribe_approval_events() const override {
    return {};
  }
  boost::asio::awaitable<void> register_pending_approval(util::Uuid,
                                                         ipc::ApprovalRecord) const override {
    co_return;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_approval(
      util::Uuid, std::string_view, ipc::ApprovalDecision, ipc::ApprovalSource) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_cloud_decision(
      util::Uuid, util::Uuid, ipc::ApprovalDecision) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_local_decision(
      std::string_view, ipc::ApprovalDecision) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> expire_approval(
      util::Uuid, std::string_view) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> forget_scope(util::Uuid) const override { co_return; }
  boost::asio::awaitable<std::vector<ipc::ApprovalRecord>> list_pending_approvals() const override {
    co_return std::vector<ipc::ApprovalRecord>(n_);
  }
  const async::Notify& change_signal() const override { return change_; }

 private:
  std::size_t n_;
  async::Notify change_;
};

TEST(SharedState, ConstructorTakesTheFirstRunnersFixedFacts) {
  config::RunnerConfig a = runner_named("alpha", 1);
  a.project_slug = "proj";
  const DaemonSharedState s = new_shared_state(config_with({a, runner_named("beta", 2)}));
  EXPECT_EQ(s.record->name, "alpha");
  EXPECT_EQ(s.record->project_slug, std::optional<std::string>("proj"));
  EXPECT_EQ(s.record->cloud_url, "https://cloud.example");
  EXPECT_EQ(s.heartbeat_interval_rx.borrow(), kDefaultHeartbeatIntervalSecs);

  const DaemonSharedState none = new_shared_state(config_with({}));
  EXPECT_EQ(none.record->name, "");
  EXPECT_FALSE(none.record->project_slug);
}

TEST(SharedState, CurrentRunKeepsObservabilityForTheSameRunAndResetsItForANewOne) {
  const DaemonSharedState s = new_shared_state(config_with({runner_named("r", 1)}));
  update_current_run(s, run_summary(1));
  modify_observability(s, [](auto& o) { o.model = "m1"; });

  ipc::CurrentRunSummary same = run_summary(1);
  same.status = "starting";
  update_current_run(s, same);
  EXPECT_EQ(observability_snapshot(s).model, std::optional<std::string>("m1"));
  EXPECT_EQ(s.record->current_run.get()->status, "starting");

  update_current_run(s, run_summary(2));
  EXPECT_EQ(observability_snapshot(s), ipc::ObservabilitySnapshot{});
  EXPECT_EQ(in_flight_run(s), run_summary(2).run_id);

  // Clearing keeps the record of the run that just ended.
  modify_observability(s, [](auto& o) { o.model = "m2"; });
  update_current_run(s, std::nullopt);
  EXPECT_EQ(observability_snapshot(s).model, std::optional<std::string>("m2"));
  EXPECT_FALSE(in_flight_run(s));
  EXPECT_FALSE(s.record->run_active.get());
  EXPECT_FALSE(s.record->current_run.get());
}

TEST(SharedState, BusyFollowsRunAndChatTurnAndLinkTroubleOverridesTheStatus) {
  const DaemonSharedState s = new_shared_state(config_with({runner_named("r", 1)}));
  struct Step {
    const char* what;
    std::function<void()> act;
    bool busy;
    RunnerStatus status;
  };
  const util::Uuid chat_a = util::Uuid::new_v4();
  const util::Uuid chat_b = util::Uuid::new_v4();
  const std::vector<Step> steps = {
      {"chat turn starts", [&] { set_chat_turn_state(s, chat_a, true); }, true, RunnerStatus::Busy},
      // Two sessions of one runner (a desktop chat in a folder of its own
      // beside a cloud chat): one's end leaves the other's turn running.
      {"second session's turn starts", [&] { set_chat_turn_state(s, chat_b, true); }, true,
       RunnerStatus::Busy},
      {"first session's turn ends", [&] { set_chat_turn_state(s, chat_a, false); }, true,
       RunnerStatus::Busy},
      {"second session's turn ends", [&] { set_chat_turn_state(s, chat_b, false); }, false,
       RunnerStatus::Idle},
      {"a chat turn again", [&] { set_chat_turn_state(s, chat_a, true); }, true,
       RunnerStatus::Busy},
      {"run starts", [&] { update_current_run(s, run_summary(1)); }, true, RunnerStatus::Busy},
      {"chat turn ends", [&] { set_chat_turn_state(s, chat_a, false); }, true, RunnerStatus::Busy},
      {"session reconnecting", [&] { set_runner_status(s, RunnerStatus::Reconnecting); }, true,
       RunnerStatus::Reconnecting},
      {"run ends while reconnecting", [&] { update_current_run(s, std::nullopt); }, false,
       RunnerStatus::Reconnecting},
      {"re-auth needed", [&] { set_runner_status(s, RunnerStatus::AwaitingReauth); }, false,
       RunnerStatus::AwaitingReauth},
      {"run starts while awaiting re-auth", [&] { update_current_run(s, run_summary(2)); }, true,
       RunnerStatus::AwaitingReauth},
      {"session back", [&] { set_runner_status(s, RunnerStatus::Idle); }, true, RunnerStatus::Busy},
      {"run ends", [&] { update_current_run(s, std::nullopt); }, false, RunnerStatus::Idle},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(s.busy_rx.borrow(), step.busy) << step.what;
    EXPECT_EQ(runner_status(s), step.status) << step.what;
  }
  EXPECT_FALSE(chat_turn_active(s));
}

TEST(SharedState, EveryRunnersChangeBumpsTheOneDaemonWideVersion) {
  async::Runtime rt(2);
  StatusVersion version;
  const DaemonSharedState daemon = new_shared_state(config_with({}), version);
  const DaemonSharedState first = new_shared_state(config_with({runner_named("a", 1)}), version);
  const DaemonSharedState second = new_shared_state(config_with({runner_named("b", 2)}), version);

  // A subscriber of the primary (first runner's) record.
  auto rx = first.status_version.subscribe();
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"second runner connects", [&] { set_connected(second, true); }},
      {"second runner's run", [&] { update_current_run(second, run_summary(3)); }},
      {"daemon record", [&] { publish_status_change(daemon); }},
      {"first runner", [&] { set_chat_turn_state(first, util::Uuid::new_v4(), true); }},
  };
  for (const auto& [what, change] : changes) {
    EXPECT_FALSE(rx.has_changed()) << what;
    change();
    const bool woke =
        run(rt, [&]() -> async::awaitable<bool> { co_return co_await rx.changed(); }());
    EXPECT_TRUE(woke) << what;
  }
}

TEST(SharedState, PendingApprovalsComeFromTheInstalledRouter) {
  async::Runtime rt(1);
  const DaemonSharedState s = new_shared_state(config_with({runner_named("r", 1)}));
  EXPECT_EQ(run(rt, pending_approvals_for_runner(s)), 0u);
  set_approval_router(s, std::make_shared<CountingRouter>(3));
  EXPECT_EQ(run(rt, pending_approvals_for_runner(s)), 3u);
}

TEST(StatusBuild, DaemonFactsFromThePrimaryAndRunnersAndPoolsInNameOrder) {
  async::Runtime rt(1);
  util::FakeClock clock(util::Timestamp::from_unix(1'000));
  StatusVersion version;
  const DaemonSharedState zed =
      new_shared_state(config_with({runner_named("zed", 1)}), version, clock);
  const DaemonSharedState amy =
      new_shared_state(config_with({runner_named("amy", 2)}), version, clock);
  amy.record->runner_id.set(runner_named("amy", 2).runner_id);
  set_connected(amy, true);
  update_current_run(amy, run_summary(9));
  modify_observability(amy, [](auto& o) { o.turn_count = 4; });
  set_approval_router(amy, std::make_shared<CountingRouter>(2));
  clock.advance(std::chrono::seconds(42));

  const ipc::StatusSnapshot snap = run(rt, build_status_snapshot(zed, {zed, amy}, {}, clock));
  EXPECT_EQ(snap.daemon.uptime_secs, 42u);
  EXPECT_FALSE(snap.daemon.connected);  // the primary (zed) is not connected
  EXPECT_FALSE(snap.daemon.update);
  ASSERT_EQ(snap.runners.size(), 2u);
  EXPECT_EQ(snap.runners[0].name, "amy");
  EXPECT_TRUE(snap.runners[0].connected);
  EXPECT_EQ(snap.runners[0].status, RunnerStatus::Busy);
  EXPECT_EQ(snap.runners[0].approvals_pending, 2u);
  EXPECT_EQ(snap.runners[0].current_run, run_summary(9));
  ASSERT_TRUE(snap.runners[0].observability);
  EXPECT_EQ(snap.runners[0].observability->turn_count, std::optional<std::uint32_t>(4));
  EXPECT_EQ(snap.runners[1].name, "zed");
  EXPECT_EQ(snap.runners[1].runner_id, util::Uuid());  // never set: nil
}

TEST(StatusBuild, UpdateAdvisoryObservabilitySwitchAndAClockSetBack) {
  async::Runtime rt(1);
  util::FakeClock clock(util::Timestamp::from_unix(5'000));
  const DaemonSharedState s = new_shared_state(
      config_with({runner_named("r", 1)}, /*observability=*/false), StatusVersion(), clock);
  s.record->version_advisory.set(VersionAdvisory{std::nullopt, std::string("0.2.0")});
  modify_observability(s, [](auto& o) { o.model = "m"; });
  clock.set(util::Timestamp::from_unix(4'000));

  const ipc::StatusSnapshot snap = run(rt, build_status_snapshot(s, {s}, {}, clock));
  EXPECT_EQ(snap.daemon.uptime_secs, 0u);
  ASSERT_TRUE(snap.daemon.update);
  EXPECT_EQ(snap.daemon.update->running_version, KORVEL_VERSION);
  EXPECT_EQ(snap.daemon.update->min_required, std::optional<std::string>("0.2.0"));
  EXPECT_FALSE(snap.daemon.update->latest_announced);
  EXPECT_FALSE(snap.daemon.update->on_disk_version);
  EXPECT_TRUE(snap.daemon.update->auto_update_enabled);
  ASSERT_EQ(snap.runners.size(), 1u);
  EXPECT_FALSE(snap.runners[0].observability);
}

TEST(OutboundSender, DisabledDropsQueuedDeliversWithFreshIdsAndAGoneQueueFails) {
  async::Runtime rt(1);
  const util::Uuid runner = runner_named("r", 1).runner_id;
  cloud::ClientMsg::RunCancelled cancelled;
  cancelled.run_id = run_summary(1).run_id;
  const cloud::ClientMsg msg(cancelled);

  EXPECT_TRUE(run(rt, runner_out_send(OutboundSender::disabled(runner), msg)).ok());

  auto [tx, rx] = async::unbounded_channel<cloud::RunnerOutbound>();
  const OutboundSender queued = OutboundSender::queued(tx, runner);
  ASSERT_TRUE(run(rt, runner_out_send(queued, msg)).ok());
  ASSERT_TRUE(run(rt, runner_out_send(queued, msg)).ok());
  auto first = run(rt, rx.recv());
  auto second = run(rt, rx.recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->message, msg);
  EXPECT_NE(first->id, second->id);
  for (const auto& id : {first->id, second->id}) {
    const std::string text = id.to_string();
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }

  rx = async::Receiver<cloud::RunnerOutbound>();  // the consumer goes away
  const Status gone = run(rt, runner_out_send(queued, msg));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("cloud sender dropped: ", 0), 0u)
      << gone.error().message();
}

TEST(RunnerInstance, ReceiversAreTakenOnceAndTheStateIsTheRunnersOwn) {
  config::Paths paths{"/cfg", "/data", "/data/runtime"};
  const config::RunnerConfig r = runner_named("solo", 7);
  config::Config c = config_with({runner_named("other", 1), r});
  c.workdir.push_back(config::WorkdirConfig{});
  const RunnerInstance inst =
      new_runner_instance(r, paths, OutboundSender::disabled(r.runner_id), nullptr, c,
                          StatusVersion(), std::make_shared<CountingRouter>(0));
  EXPECT_EQ(inst.data_dir, config::runner_data_dir(paths, r.runner_id));
  EXPECT_EQ(inst.state.record->name, "solo");
  const config::Config own = inst.state.record->config.get();
  ASSERT_EQ(own.runner.size(), 1u);
  EXPECT_EQ(own.runner[0].name, "solo");
  EXPECT_TRUE(own.workdir.empty());
  EXPECT_EQ(approval_router(inst.state), inst.approval_router);

  const RunnerInstance copy = inst;  // copies share the slots
  EXPECT_TRUE(copy.mailbox_rx->take());
  EXPECT_FALSE(inst.mailbox_rx->take());
  EXPECT_FALSE(inst.ack_rx->taken());
}

}  // namespace
}  // namespace korvel::state
