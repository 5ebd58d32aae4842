#include "daemon/runner_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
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
  // Owned with the runs too: a run may still be ending while the fixture goes.
  struct State {
    std::mutex m;
    std::vector<state::RunRequest> started;
    std::vector<async::CancellationToken> tokens;
    async::Event release;
    std::optional<std::string> fail_with;
    std::atomic<int> cancelled{0};
    std::atomic<int> finished{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex& m = state->m;
  std::vector<state::RunRequest>& started = state->started;
  std::vector<async::CancellationToken>& tokens = state->tokens;
  async::Event& release = state->release;
  std::optional<std::string>& fail_with = state->fail_with;
  std::atomic<int>& cancelled = state->cancelled;
  std::atomic<int>& finished = state->finished;

  static boost::asio::awaitable<Status> run(std::shared_ptr<State> s, state::RunRequest req,
                                            std::shared_ptr<const state::RunContext> ctx) {
    {
      std::lock_guard lock(s->m);
      s->started.push_back(req);
      s->tokens.push_back(ctx->cancel);
    }
    if (s->fail_with) co_return Err(Error("preparing the workspace").context(*s->fail_with));
    auto woke =
        co_await async::select_biased(async::fired(s->release), async::cancelled(ctx->cancel));
    if (woke.index() == 1) ++s->cancelled;
    ++s->finished;
    co_return ok_status();
  }
  state::RunExecutor executor() {
    return [s = state](state::RunRequest req, std::shared_ptr<const state::RunContext> ctx) {
      return run(s, std::move(req), std::move(ctx));
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return started.size();
  }
};

// Chat sessions that record their commands. A session ends on Stop or
// Shutdown, unless `linger` holds it until `release_lingering` is set.
struct FakeChats {
  struct Session {
    util::Uuid id;
    std::vector<state::ChatCommand> commands;
    async::WatchSender<bool> turn_active;
    bool ended = false;
  };
  // Owned with the session bodies too: a session may still be ending while
  // the fixture goes (the loop's end closes its mailbox).
  struct State {
    std::mutex m;
    std::vector<Session> sessions;
    std::atomic<bool> linger{false};
    async::Event release_lingering;
    // A stalled session takes no command until released.
    std::atomic<bool> stall{false};
    async::Event release_stall;
    // The session ends by itself after its first command, as an idle one
    // does: its mailbox closed, what it had not taken handed back.
    std::atomic<bool> end_after_first{false};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex& m = state->m;
  std::vector<Session>& sessions = state->sessions;
  std::atomic<bool>& linger = state->linger;
  async::Event& release_lingering = state->release_lingering;
  std::atomic<bool>& stall = state->stall;
  async::Event& release_stall = state->release_stall;

  static boost::asio::awaitable<void> session(std::shared_ptr<State> s,
                                              state::ChatSessionContext ctx) {
    std::size_t index = 0;
    {
      std::lock_guard lock(s->m);
      index = s->sessions.size();
      s->sessions.push_back(Session{ctx.chat_session_id, {}, ctx.turn_active, false});
    }
    if (s->stall) co_await s->release_stall.wait();
    while (std::optional<state::ChatCommand> c = co_await ctx.mailbox.recv()) {
      const bool last = std::holds_alternative<state::chat_command::Stop>(*c) ||
                        std::holds_alternative<state::chat_command::Shutdown>(*c);
      {
        std::lock_guard lock(s->m);
        s->sessions[index].commands.push_back(std::move(*c));
      }
      if (last) break;
      if (s->end_after_first) {
        std::lock_guard lock(ctx.handback->m);
        ctx.mailbox.close();
        while (auto left = ctx.mailbox.try_recv().value) {
          ctx.handback->commands.push_back(std::move(*left));
        }
        break;
      }
    }
    if (s->linger) co_await s->release_lingering.wait();
    std::lock_guard lock(s->m);
    s->sessions[index].ended = true;
  }
  state::ChatSessionRunner body() {
    return [s = state](state::ChatSessionContext ctx) { return session(s, std::move(ctx)); };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return sessions.size();
  }
  std::vector<state::ChatCommand> commands(std::size_t i) {
    std::lock_guard lock(m);
    return sessions.at(i).commands;
  }
  void set_turn_active(std::size_t i, bool active) {
    std::lock_guard lock(m);
    sessions.at(i).turn_active.send_replace(active);
  }
};

// A router that records the cloud's decisions.
class RecordingRouter final : public state::ApprovalRouterHandle {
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
    // The runner's folder holds the records of its admitted runs.
    inst_ =
        new_runner_instance(runner, config::Paths{tmp_ / "c", tmp_ / "d", tmp_ / "d" / "runtime"},
                            state::OutboundSender::queued(tx, runner.runner_id), nullptr, config,
                            state::StatusVersion(), router_);
    services_ = std::make_shared<state::DaemonServices>();
    services_->run_assigned = runs_.executor();
    services_->self_update =
        [this](config::Paths) -> boost::asio::awaitable<Result<state::SelfUpdateOutcome>> {
      ++swaps_;
      co_return state::SelfUpdateOutcome{state::SelfUpdateOutcome::Kind::Swapped, "0.2.0"};
    };
    services_->run_chat_session = chats_.body();
    handles_.services = services_;
    handles_.daemon_state = state::new_shared_state(config);
    handles_.registry->insert(inst_);
    acks_ = std::move(*inst_.ack_rx->take());
  }

  void start_loop(std::optional<PoolBinding> pool = std::nullopt) {
    RunnerLoopInputs in{inst_, std::make_shared<const state::DaemonHandles>(handles_),
                        std::move(pool), std::move(*inst_.mailbox_rx->take())};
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
  // Each message its own id, as the cloud gives them: one this runner has
  // admitted is never routed again.
  static ServerMsg user_message(util::Uuid session, std::string content,
                                util::Uuid message = util::Uuid::new_v4()) {
    ServerMsg::ChatUserMessage m;
    m.chat_session_id = session;
    m.message_id = message;
    m.content = std::move(content);
    m.model = "gpt-test";
    return m;
  }
  static ServerMsg warm(util::Uuid session) {
    ServerMsg::ChatWarm w;
    w.chat_session_id = session;
    w.mode = "ask";
    return w;
  }
  static ServerMsg chat_cancel(util::Uuid session) {
    ServerMsg::ChatCancel c;
    c.chat_session_id = session;
    c.reason = "user";
    return c;
  }
  static ServerMsg chat_close(util::Uuid session) {
    ServerMsg::ChatClose c;
    c.chat_session_id = session;
    c.reason = "done";
    return c;
  }
  // Waits until session `i` has received `n` commands.
  bool chat_commands_reach(std::size_t i, std::size_t n) {
    return run(rt_,
               eventually([&] { return chats_.count() > i && chats_.commands(i).size() >= n; }));
  }
  static ServerMsg cancel(util::Uuid id) {
    ServerMsg::Cancel c;
    c.run_id = id;
    c.reason = "user";
    return c;
  }

  testing::TempDir tmp_;
  async::Runtime rt_{2};
  FakeRuns runs_;
  FakeChats chats_;
  std::shared_ptr<state::DaemonServices> services_;
  std::atomic<int> swaps_{0};
  std::shared_ptr<RecordingRouter> router_;
  state::RunnerInstance inst_;
  state::DaemonHandles handles_;
  async::Receiver<cloud::RunnerOutbound> sent_rx_;
  async::Receiver<std::string> acks_;
  async::TaskHandle<void> loop_;
  int pushed_ = 0;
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

  // The first run was spawned before the second assignment was read, but its
  // task may not have begun on the other worker yet.
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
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

// A cancel that crosses a run's ending (the cloud sent it as the run ended) is
// acknowledged, and nothing more is posted for the run: its ending was.
TEST_F(RunnerLoopTest, ACancelAfterTheRunEndedIsAcknowledgedWithoutAPost) {
  start_loop();
  push(assign(uuid_of(1)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  runs_.release.set();
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.finished.load() == 1; })));
  push(cancel(uuid_of(1)));
  // A cancel of a run never seen here is still answered, and after the first.
  push(cancel(uuid_of(9)));
  const ClientMsg m = next_sent();
  ASSERT_TRUE(m.get_if<ClientMsg::RunCancelled>()) << m.tag();
  EXPECT_EQ(m.get_if<ClientMsg::RunCancelled>()->run_id, uuid_of(9));
  EXPECT_EQ(acked_through_marker().size(), 3u);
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
  EXPECT_EQ(inst_.state.record->version_advisory.get(), state::VersionAdvisory{});
  // The newer announced version was swapped in on disk.
  EXPECT_TRUE(run(rt_, eventually([&] {
                    return inst_.state.record->on_disk_version.get() ==
                           std::optional<std::string>("0.2.0");
                  })));
  EXPECT_EQ(swaps_.load(), 1);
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

TEST_F(RunnerLoopTest, ChatMessagesReachTheSessionTheyName) {
  start_loop();
  const util::Uuid s1 = uuid_of(0x51);
  const util::Uuid s2 = uuid_of(0x52);
  push(user_message(s1, "hello", uuid_of(0x77)));  // starts the session: its first command
  push(warm(s1));
  push(chat_cancel(s2));  // another session: ignored
  push(chat_cancel(s1));
  push(chat_close(s2));  // another session: ignored
  push(chat_close(s1));
  ASSERT_TRUE(chat_commands_reach(0, 4));
  EXPECT_EQ(acked_through_marker().size(), 6u);

  ASSERT_EQ(chats_.count(), 1u);
  const std::vector<state::ChatCommand> got = chats_.commands(0);
  ASSERT_EQ(got.size(), 4u);
  const auto* first = std::get_if<state::chat_command::UserMessage>(&got[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "hello");
  EXPECT_EQ(first->model, std::optional<std::string>("gpt-test"));
  EXPECT_EQ(first->message_id, uuid_of(0x77));
  ASSERT_TRUE(std::get_if<state::chat_command::Warm>(&got[1]));
  EXPECT_EQ(std::get<state::chat_command::Warm>(got[1]).mode, std::optional<std::string>("ask"));
  EXPECT_EQ(got[2], state::ChatCommand(state::chat_command::Cancel{"user"}));
  EXPECT_EQ(got[3], state::ChatCommand(state::chat_command::Close{"done"}));
  // The session itself answers the cloud; the loop sent nothing.
  EXPECT_EQ(sent_rx_.size(), 0u);
}

// A message that reaches a session as it ends by itself (its idle end) was
// acknowledged to the cloud: a new session of the chat answers it, whether it
// was in the ended session's mailbox or came once the mailbox had closed.
TEST_F(RunnerLoopTest, AMessageToAChatSessionEndingByItselfGoesToANewSession) {
  chats_.state->end_after_first = true;
  start_loop();
  const util::Uuid s1 = uuid_of(0x54);
  // In the mailbox when the session ends: it holds the session back until both are in.
  chats_.stall = true;
  push(user_message(s1, "first"));
  push(user_message(s1, "in the mailbox"));
  ASSERT_TRUE(run(rt_, eventually([&] { return chats_.count() == 1; })));
  chats_.release_stall.set();
  ASSERT_TRUE(chat_commands_reach(1, 1));
  chats_.stall = false;
  // After the mailbox closed.
  ASSERT_TRUE(run(rt_, eventually([&] {
                    std::lock_guard lock(chats_.m);
                    return chats_.sessions.at(1).ended;
                  })));
  push(user_message(s1, "after the end"));
  ASSERT_TRUE(chat_commands_reach(2, 1));
  const std::vector<std::string> want = {"first", "in the mailbox", "after the end"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto commands = chats_.commands(i);
    ASSERT_EQ(commands.size(), 1u) << i;
    const auto* m = std::get_if<state::chat_command::UserMessage>(&commands[0]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->content, want[i]);
  }
  EXPECT_EQ(acked_through_marker().size(), 3u);
  EXPECT_EQ(sent_rx_.size(), 0u) << "a message was refused";
}

TEST_F(RunnerLoopTest, AChatCloseWithoutASessionIsAnsweredClosedAtOnce) {
  start_loop();
  const std::string close = push(chat_close(uuid_of(0x53)));
  const ClientMsg m = next_sent();
  const auto* closed = m.get_if<ClientMsg::ChatClosed>();
  ASSERT_TRUE(closed) << m.tag();
  EXPECT_EQ(closed->chat_session_id, uuid_of(0x53));
  EXPECT_EQ(acked_through_marker(), std::vector<std::string>{close});
  EXPECT_EQ(chats_.count(), 0u);
}

TEST_F(RunnerLoopTest, ChatMessagesAreRefusedWhileTheRunnerOrATurnIsBusy) {
  start_loop();
  const util::Uuid s1 = uuid_of(0x61);
  const util::Uuid s2 = uuid_of(0x62);
  struct Case {
    const char* what;
    ServerMsg msg;
    util::Uuid session;
    const char* code;           // chat_failed code, or the warm-skipped reason
    const char* failed_detail;  // null for a warm
  };
  auto check_refusals = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      push(c.msg);
      const ClientMsg m = next_sent();
      if (c.failed_detail) {
        const auto* failed = m.get_if<ClientMsg::ChatFailed>();
        ASSERT_TRUE(failed) << c.what << ": " << m.tag();
        EXPECT_EQ(failed->chat_session_id, c.session) << c.what;
        EXPECT_EQ(failed->code, c.code) << c.what;
        EXPECT_EQ(failed->detail, std::optional<std::string>(c.failed_detail)) << c.what;
      } else {
        const auto* event = m.get_if<ClientMsg::ChatEvent>();
        ASSERT_TRUE(event) << c.what << ": " << m.tag();
        EXPECT_EQ(event->chat_session_id, c.session) << c.what;
        EXPECT_EQ(event->kind, "chat_warm_skipped") << c.what;
        EXPECT_EQ(event->bridge_seq, 0u) << c.what;
        EXPECT_EQ(event->payload, nlohmann::json({{"reason", c.code}})) << c.what;
      }
    }
  };

  // A session whose turn runs: nothing interrupts it.
  push(user_message(s1, "first"));
  ASSERT_TRUE(chat_commands_reach(0, 1));
  chats_.set_turn_active(0, true);
  check_refusals({
      {"another session's message", user_message(s2, "x"), s2, "chat_turn_active",
       "runner has an active chat turn"},
      {"a warm of the same session", warm(s1), s1, "chat_turn_active", nullptr},
  });
  EXPECT_EQ(chats_.count(), 1u);
  EXPECT_EQ(chats_.commands(0).size(), 1u);
  chats_.set_turn_active(0, false);

  // A run on a runner that is not pooled: chat waits. The idle session gave
  // way to the run.
  const std::string admitted = push(assign(uuid_of(1)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  EXPECT_EQ(chats_.commands(0).back(), state::ChatCommand(state::chat_command::Stop{}));
  check_refusals({
      {"a warm during a run", warm(s2), s2, "runner_busy", nullptr},
      {"a message during a run", user_message(s2, "y"), s2, "runner_busy",
       "runner has an active task"},
  });
  EXPECT_EQ(chats_.count(), 1u);
  // Only the first message and the assignment were acknowledged.
  EXPECT_EQ(acked_through_marker().size(), 2u);
  runs_.release.set();
}

TEST_F(RunnerLoopTest, AFullChatMailboxRefusesAtOnceAndTheLoopGoesOn) {
  chats_.stall = true;
  start_loop();
  const util::Uuid s = uuid_of(0x66);
  push(user_message(s, "first"));
  for (std::size_t i = 1; i < state::kChatMailboxCapacity; ++i) push(warm(s));
  // The mailbox is full: each further chat message is refused unacknowledged,
  // and a run's cancel behind them is answered.
  push(warm(s));
  push(user_message(s, "more"));
  push(chat_cancel(s));
  push(cancel(uuid_of(9)));
  // The refusals are posted in the background: their order against the
  // cancel's answer is not fixed.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    const ClientMsg m = next_sent();
    if (const auto* event = m.get_if<ClientMsg::ChatEvent>()) {
      got.push_back(event->kind + ":" + event->payload.value("reason", ""));
    } else if (const auto* failed = m.get_if<ClientMsg::ChatFailed>()) {
      got.push_back("chat_failed:" + failed->code);
    } else {
      got.emplace_back(m.tag());
    }
  }
  std::vector<std::string> want{"chat_failed:chat_turn_active",
                                "chat_warm_skipped:chat_turn_active",
                                std::string(ClientMsg(ClientMsg::RunCancelled{}).tag())};
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The message and the warms that found room, and the run's cancel.
  EXPECT_EQ(acked_through_marker().size(), state::kChatMailboxCapacity + 1);
  chats_.release_stall.set();
  ASSERT_TRUE(chat_commands_reach(0, state::kChatMailboxCapacity));
}

TEST_F(RunnerLoopTest, AnAssignmentWaitsForAChatTurnOnARunnerThatIsNotPooled) {
  start_loop();
  push(user_message(uuid_of(0x63), "hi"));
  ASSERT_TRUE(chat_commands_reach(0, 1));
  chats_.set_turn_active(0, true);
  push(assign(uuid_of(2)));
  const ClientMsg m = next_sent();
  const auto* failed = m.get_if<ClientMsg::RunFailed>();
  ASSERT_TRUE(failed) << m.tag();
  EXPECT_EQ(failed->reason, cloud::FailureReason::AssignRejectedBusy);
  EXPECT_EQ(failed->detail, "assign rejected: a chat turn is active on this runner");
  EXPECT_EQ(runs_.count(), 0u);
  EXPECT_EQ(acked_through_marker().size(), 1u);
}

// The desktop's chats do not pass through the loop, but their turns set the
// runner's chat-turn cell: a runner that is not pooled takes no run then.
TEST_F(RunnerLoopTest, AnAssignmentIsRefusedDuringALocalChatTurnOnARunnerThatIsNotPooled) {
  start_loop();
  const util::Uuid desktop_chat = util::Uuid::new_v4();
  state::set_chat_turn_state(inst_.state, desktop_chat, true);
  push(assign(uuid_of(4)));
  const ClientMsg m = next_sent();
  const auto* failed = m.get_if<ClientMsg::RunFailed>();
  ASSERT_TRUE(failed) << m.tag();
  EXPECT_EQ(failed->reason, cloud::FailureReason::AssignRejectedBusy);
  EXPECT_EQ(runs_.count(), 0u);
  EXPECT_EQ(acked_through_marker().size(), 0u);
  state::set_chat_turn_state(inst_.state, desktop_chat, false);
  push(assign(uuid_of(5)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  runs_.release.set();
}

TEST_F(RunnerLoopTest, ANewSessionReplacesAnIdleOne) {
  start_loop();
  push(user_message(uuid_of(0x71), "a"));
  push(user_message(uuid_of(0x72), "b"));
  ASSERT_TRUE(chat_commands_reach(1, 1));
  EXPECT_EQ(chats_.commands(0).back(), state::ChatCommand(state::chat_command::Stop{}));
  std::lock_guard lock(chats_.m);
  EXPECT_TRUE(chats_.sessions[0].ended);
  EXPECT_EQ(chats_.sessions[1].id, uuid_of(0x72));
  EXPECT_EQ(std::get<state::chat_command::UserMessage>(chats_.sessions[1].commands[0]).content,
            "b");
}

TEST_F(RunnerLoopTest, APooledRunnerChatsBesideARun) {
  auto [pool_tx, pool_rx] = async::unbounded_channel<workspace::PoolRequest>();
  auto [snap_tx, snap_rx] = async::watch<workspace::PoolSnapshot>({});
  PoolBinding binding{workspace::WorktreePool(pool_tx, snap_rx, "shared", "/repo", "/pool"),
                      "/repo"};
  start_loop(binding);
  push(assign(uuid_of(3)));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 1; })));
  push(warm(uuid_of(0x64)));
  ASSERT_TRUE(chat_commands_reach(0, 1));
  EXPECT_TRUE(std::holds_alternative<state::chat_command::Warm>(chats_.commands(0)[0]));
  EXPECT_EQ(acked_through_marker().size(), 2u);
  runs_.release.set();
}

TEST_F(RunnerLoopTest, WithoutChatSessionsMessagesAreAnsweredAsClosed) {
  services_->run_chat_session = nullptr;
  start_loop();
  push(warm(uuid_of(0x65)));
  const ClientMsg w = next_sent();
  const auto* event = w.get_if<ClientMsg::ChatEvent>();
  ASSERT_TRUE(event) << w.tag();
  EXPECT_EQ(event->kind, "chat_warm_failed");
  EXPECT_EQ(event->payload,
            nlohmann::json({{"detail", "chat runtime closed before accepting warm request"}}));
  push(user_message(uuid_of(0x65), "x"));
  const ClientMsg u = next_sent();
  const auto* failed = u.get_if<ClientMsg::ChatFailed>();
  ASSERT_TRUE(failed) << u.tag();
  EXPECT_EQ(failed->code, "chat_runtime_closed");
  EXPECT_EQ(failed->detail,
            std::optional<std::string>("chat runtime closed before accepting message"));
  EXPECT_EQ(acked_through_marker().size(), 2u);
}

TEST_F(RunnerLoopTest, ASessionStillEndingKeepsTheNextOneFromStarting) {
  async::ScaledClock fast(1000);  // the 5 s wait for the old session passes quickly
  async::ScopedClock use(fast);
  chats_.linger = true;
  start_loop();
  push(user_message(uuid_of(0x81), "a"));
  ASSERT_TRUE(chat_commands_reach(0, 1));
  // The old session does not end within the limit: the new one may not start
  // beside it (both would use the chat worktree).
  push(user_message(uuid_of(0x82), "b"));
  const ClientMsg m = next_sent();
  const auto* failed = m.get_if<ClientMsg::ChatFailed>();
  ASSERT_TRUE(failed) << m.tag();
  EXPECT_EQ(failed->chat_session_id, uuid_of(0x82));
  EXPECT_EQ(failed->code, "runner_busy");
  EXPECT_EQ(chats_.count(), 1u);
  EXPECT_EQ(acked_through_marker().size(), 1u);

  chats_.release_lingering.set();
  ASSERT_TRUE(run(rt_, eventually([&] {
                    std::lock_guard lock(chats_.m);
                    return chats_.sessions[0].ended;
                  })));
  // The loop learns of the end once the session's task has returned, a moment
  // after the fake marks it. Until then the message is refused as busy and not
  // acknowledged, and the cloud offers it again, as here.
  bool refused_again = true;
  for (int offer = 0; offer < 100 && refused_again; ++offer) {
    push(user_message(uuid_of(0x82), "b again"));
    ASSERT_TRUE(run(rt_, eventually([&] { return chats_.count() > 1 || sent_rx_.size() > 0; })));
    refused_again = chats_.count() == 1;
    if (refused_again) {
      const ClientMsg busy = next_sent();
      const auto* refusal = busy.get_if<ClientMsg::ChatFailed>();
      ASSERT_TRUE(refusal) << busy.tag();
      EXPECT_EQ(refusal->code, "runner_busy");
    }
  }
  ASSERT_FALSE(refused_again);
  ASSERT_TRUE(chat_commands_reach(1, 1));
  EXPECT_EQ(acked_through_marker().size(), 1u);
}

}  // namespace
}  // namespace korvel::daemon
