#include "daemon/runner_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "util/async/test_helpers.h"

namespace korvel::daemon {
namespace {

using async::test::eventually;
using async::test::run;
using cloud::ClientMsg;
using cloud::ServerMsg;

util::Uuid uuid_of(std::uint8_t b) {
  util::Uuid::Bytes bytes{};
  bytes[0] = 0x10;
  bytes[15] = b;
  return util::Uuid(bytes);
}

// Runs that wait until the test releases them or they are cancelled.
struct FakeRuns {
  std::mutex m;
  std::vector<RunRequest> started;
  std::vector<async::CancellationToken> tokens;
  async::Event release;
  std::optional<std::string> fail_with;
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};

  RunExecutor executor() {
    return [this](RunRequest req,
                  std::shared_ptr<const RunContext> ctx) -> boost::asio::awaitable<Status> {
      {
        std::lock_guard lock(m);
        started.push_back(req);
        tokens.push_back(ctx->cancel);
      }
      if (fail_with) co_return Err(Error("preparing the workspace").context(*fail_with));
      auto woke =
          co_await async::select_biased(async::fired(release), async::cancelled(ctx->cancel));
      if (woke.index() == 1) ++cancelled;
      ++finished;
      co_return ok_status();
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return started.size();
  }
};

// A router that records the cloud's decisions.
class RecordingRouter final : public ApprovalRouterHandle {
 public:
  mutable std::mutex m;
  mutable std::vector<std::pair<util::Uuid, util::Uuid>> cloud_decisions;
  mutable std::vector<std::string> scoped;
  async::BroadcastReceiver<ipc::ApprovalRecord> subscribe_approval_events() const override {
    return {};
  }
  boost::asio::awaitable<void> register_pending_approval(util::Uuid,
                                                         ipc::ApprovalRecord) const override {
    co_return;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_approval(
      util::Uuid, std::string_view id, ipc::ApprovalDecision, ipc::ApprovalSource) const override {
    std::lock_guard lock(m);
    scoped.emplace_back(id);
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_cloud_decision(
      util::Uuid run, util::Uuid approval, ipc::ApprovalDecision) const override {
    std::lock_guard lock(m);
    cloud_decisions.emplace_back(run, approval);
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
    co_return std::vector<ipc::ApprovalRecord>{};
  }
  const async::Notify& change_signal() const override { return change_; }

 private:
  async::Notify change_;
};

class RunnerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = async::unbounded_channel<cloud::RunnerOutbound>();
    sent_rx_ = std::move(rx);
    config::RunnerConfig runner;
    runner.name = "solo";
    runner.runner_id = uuid_of(0xAA);
    config::Config config = config::new_config("https://cloud.example");
    config.runner.push_back(runner);
    router_ = std::make_shared<RecordingRouter>();
    inst_ = new_runner_instance(runner, config::Paths{"/c", "/d", "/d/runtime"},
                                OutboundSender::queued(tx, runner.runner_id), nullptr, config,
                                StatusVersion(), router_);
    auto services = std::make_shared<DaemonServices>();
    services->run_assigned = runs_.executor();
    services->version_announced = [this](const std::string& v, DaemonSharedState) {
      std::lock_guard lock(m_);
      announced_.push_back(v);
    };
    handles_.services = services;
    handles_.daemon_state = new_shared_state(config);
    handles_.registry->insert(inst_);
    acks_ = std::move(*inst_.ack_rx->take());
  }

  void start_loop() {
    RunnerLoopInputs in{inst_, handles_, std::nullopt, std::move(*inst_.mailbox_rx->take())};
    loop_ = rt_.spawn(run_runner_loop(std::move(in)));
  }

  // Queues a message as the session loop would, with stream id "s<n>".
  std::string push(ServerMsg msg) {
    const std::string stream = "s" + std::to_string(++pushed_);
    cloud::MailboxEntry e{std::move(msg), util::Uuid::new_v4(), cloud::kProtocolVersion,
                          inst_.runner_id, stream};
    auto send = [this, e = std::move(e)]() mutable -> boost::asio::awaitable<bool> {
      co_return co_await inst_.mailbox_tx.send(std::move(e));
    };
    EXPECT_TRUE(run(rt_, send()));
    return stream;
  }

  ClientMsg next_sent() {
    auto r = run(rt_, sent_rx_.recv());
    if (!r) throw std::runtime_error("outbound channel closed");
    return r->message;
  }

  // The stream ids acknowledged so far, after the loop has handled everything
  // queued before `marker` (a welcome, always acknowledged).
  std::vector<std::string> acked_through_marker() {
    const std::string marker = push(ServerMsg::Welcome{});
    std::vector<std::string> out;
    for (;;) {
      auto r = run(rt_, acks_.recv());
      if (!r || *r == marker) return out;
      out.push_back(*r);
    }
  }

  static ServerMsg assign(util::Uuid id) {
    ServerMsg::Assign a;
    a.run_id = id;
    a.prompt = "do it";
    a.git_work_branch = "feature";
    return a;
  }
  static ServerMsg cancel(util::Uuid id) {
    ServerMsg::Cancel c;
    c.run_id = id;
    c.reason = "user";
    return c;
  }

  async::Runtime rt_{2};
  FakeRuns runs_;
  std::shared_ptr<RecordingRouter> router_;
  RunnerInstance inst_;
  DaemonHandles handles_;
  async::Receiver<cloud::RunnerOutbound> sent_rx_;
  async::Receiver<std::string> acks_;
  async::TaskHandle<void> loop_;
  int pushed_ = 0;
  std::mutex m_;
  std::vector<std::string> announced_;
};

TEST_F(RunnerLoopTest, AdmitsOneRunAtATimeAndRejectsABusyAssignWithoutAcknowledging) {
  start_loop();
  const std::string first = push(assign(uuid_of(1)));
  const std::string second = push(assign(uuid_of(2)));

  const ClientMsg nack = next_sent();
  const auto* failed = nack.get_if<ClientMsg::RunFailed>();
  ASSERT_TRUE(failed) << nack.tag();
  EXPECT_EQ(failed->run_id, uuid_of(2));
  EXPECT_EQ(failed->reason, cloud::FailureReason::AssignRejectedBusy);
  EXPECT_EQ(failed->detail, "assign rejected: run " + uuid_of(1).to_string() +
                                " is still in flight on this runner");
  EXPECT_EQ(acked_through_marker(), std::vector<std::string>{first});

  ASSERT_EQ(runs_.count(), 1u);
  EXPECT_EQ(runs_.started[0].prompt, "do it");
  EXPECT_EQ(runs_.started[0].work_branch, std::optional<std::string>("feature"));
  const auto current = inst_.state.record->current_run.get();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->run_id, uuid_of(1));
  EXPECT_EQ(current->status, "preparing");
  EXPECT_EQ(runner_status(inst_.state), model::RunnerStatus::Busy);

  // Once the run ends the runner takes the next assignment. The completion may
  // reach the loop after the next entry does (that assign is then still
  // rejected), so the assignment is offered until it is admitted.
  runs_.release.set();
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.finished.load() == 1; })));
  for (int attempt = 0; attempt < 50 && runs_.count() < 2; ++attempt) {
    push(assign(uuid_of(3)));
    run(rt_, eventually([&] { return runs_.count() >= 2 || sent_rx_.size() > 0; }));
    while (sent_rx_.size() > 0) next_sent();
  }
  ASSERT_EQ(runs_.count(), 2u);
  EXPECT_EQ(runs_.started[1].run_id, uuid_of(3));
}

TEST_F(RunnerLoopTest, CancelReachesTheRunOrIsAcknowledgedForAnyOtherRun) {
  start_loop();
  struct Case {
    const char* what;
    util::Uuid target;
    bool reaches_run;
  };
  // First without a run, then with run 1 in flight.
  const std::string no_run = push(cancel(uuid_of(7)));
  const ClientMsg ack0 = next_sent();
  ASSERT_TRUE(ack0.get_if<ClientMsg::RunCancelled>());
  EXPECT_EQ(ack0.get_if<ClientMsg::RunCancelled>()->run_id, uuid_of(7));
  EXPECT_FALSE(ack0.get_if<ClientMsg::RunCancelled>()->tokens);

  push(assign(uuid_of(1)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  const std::vector<Case> cases = {
      {"a run other than the active one", uuid_of(8), false},
      {"the active run", uuid_of(1), true},
  };
  for (const Case& c : cases) {
    push(cancel(c.target));
    if (c.reaches_run) {
      EXPECT_TRUE(run(rt_, eventually([&] { return runs_.cancelled.load() == 1; }))) << c.what;
    } else {
      const ClientMsg m = next_sent();
      ASSERT_TRUE(m.get_if<ClientMsg::RunCancelled>()) << c.what;
      EXPECT_EQ(m.get_if<ClientMsg::RunCancelled>()->run_id, c.target) << c.what;
      EXPECT_FALSE(runs_.tokens[0].is_cancelled()) << c.what;
    }
  }
  // Every cancel is acknowledged.
  EXPECT_EQ(acked_through_marker().size(), 4u);
}

TEST_F(RunnerLoopTest, ARunThatFailsOutsideItsOwnHandlingIsReportedAsInternal) {
  runs_.fail_with = "run task crashed";
  start_loop();
  push(assign(uuid_of(4)));
  const ClientMsg m = next_sent();
  const auto* failed = m.get_if<ClientMsg::RunFailed>();
  ASSERT_TRUE(failed) << m.tag();
  EXPECT_EQ(failed->run_id, uuid_of(4));
  EXPECT_EQ(failed->reason, cloud::FailureReason::Internal);
  EXPECT_EQ(failed->detail, "run task crashed: preparing the workspace");
  EXPECT_TRUE(run(rt_, eventually([&] { return !inst_.state.record->current_run.get(); })));
  EXPECT_FALSE(in_flight_run(inst_.state));
}

TEST_F(RunnerLoopTest, WelcomeSetsConnectionFactsAndDecisionsReachTheRouter) {
  start_loop();
  ServerMsg::Welcome w;
  w.protocol_version = 3;  // a mismatch is only logged
  w.heartbeat_interval_secs = 40;
  w.latest_runner_version = "0.2.0";
  push(w);
  ServerMsg::Welcome bare;
  bare.protocol_version = 4;  // no interval: the cell keeps 40; no versions: cleared
  push(bare);
  ServerMsg::Decide decide;
  decide.run_id = uuid_of(1);
  decide.approval_id = uuid_of(2);
  push(decide);
  ServerMsg::ChatDecide chat;
  chat.chat_session_id = uuid_of(3);
  chat.local_approval_id = "tool-7";
  push(chat);
  acked_through_marker();

  EXPECT_TRUE(inst_.state.record->connected.get());
  EXPECT_EQ(inst_.state.heartbeat_interval_rx.borrow(), 40u);
  EXPECT_EQ(inst_.state.record->version_advisory.get(), VersionAdvisory{});
  {
    std::lock_guard lock(m_);
    EXPECT_EQ(announced_, std::vector<std::string>{"0.2.0"});
  }
  std::lock_guard lock(router_->m);
  ASSERT_EQ(router_->cloud_decisions.size(), 1u);
  EXPECT_EQ(router_->cloud_decisions[0], std::make_pair(uuid_of(1), uuid_of(2)));
  EXPECT_EQ(router_->scoped, std::vector<std::string>{"tool-7"});
}

TEST_F(RunnerLoopTest, RevokeIsAcknowledgedThenEndsTheLoopAndDeactivatesTheRunner) {
  start_loop();
  push(ServerMsg::Welcome{});
  const std::string revoke = push(ServerMsg::Revoke{"gone"});
  ASSERT_TRUE(run(rt_, loop_.join()));
  std::vector<std::string> acked;
  while (auto a = acks_.try_recv().value) acked.push_back(*a);
  ASSERT_EQ(acked.size(), 2u);
  EXPECT_EQ(acked.back(), revoke);
  EXPECT_FALSE(inst_.state.record->connected.get());
  EXPECT_TRUE(inst_.teardown->load());
  EXPECT_FALSE(handles_.registry->contains(inst_.runner_id));
}

TEST_F(RunnerLoopTest, AClosedMailboxEndsTheLoopWithoutCancellingTheRun) {
  start_loop();
  push(assign(uuid_of(5)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  // The session loop, the registry and this test were the mailbox's senders.
  handles_.registry->erase(inst_.runner_id);
  inst_.mailbox_tx = {};
  ASSERT_TRUE(run(rt_, loop_.join()));
  EXPECT_FALSE(runs_.tokens[0].is_cancelled());
  EXPECT_FALSE(inst_.teardown->load());
  runs_.release.set();
}

}  // namespace
}  // namespace korvel::daemon
