#include "chat/chat_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "chat/chat_test_support.h"
#include "chat/worktree_claim.h"
#include "cloud/cloud_client.h"
#include "cloud/session_transport.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "testing/support/program_start.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/chat_worktree.h"

namespace korvel::chat {
namespace {

using namespace test;
using ::testing::HasSubstr;
namespace cmd = state::chat_command;

util::Uuid uuid_of(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

nlohmann::json json_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

class ChatSessionTest : public ChatFixture {
 public:
  async::TaskHandle<void> start(util::Uuid session = uuid_of(1)) {
    session_id = session;
    state::ChatSessionContext ctx = context(session);
    drain_of_session = ctx.drain;
    return rt.spawn(run_chat_session(std::move(ctx)));
  }
  cmd::UserMessage message(int n, std::string text = "hello") {
    cmd::UserMessage m;
    m.content = std::move(text);
    m.message_id = uuid_of(100 + n);
    return m;
  }
  const Msg::ChatMessageCompleted* completed(int n) {
    util::Uuid id = uuid_of(100 + n);
    return wait_for<Msg::ChatMessageCompleted>(
        [id](const Msg::ChatMessageCompleted& c) { return c.message_id == id; });
  }
  bool finished(const async::TaskHandle<void>& task) {
    return eventually([&] { return task.is_finished(); });
  }
  // The session has ended and what it sent has gone out: its posts travel on
  // lanes of their own after it, which hold its drain ticket until then.
  bool finished_and_posted(const async::TaskHandle<void>& task) {
    return finished(task) && run_on(rt, async::with_timeout(drain_of_session->wait_idle(), 60s,
                                                            async::RealClock::instance()));
  }
  // The Codex interrupt may wait (on the manual clock) for its turn's
  // turn/started; time moves a second at a time until the interrupt is sent.
  void step_until_interrupted(const FakeCodex& fake) {
    EXPECT_TRUE(eventually([&] {
      clock.advance(1s);
      return fake.read_method("turn/interrupt");
    }));
  }
  util::Uuid session_id;
  std::shared_ptr<state::ChatDrain> drain_of_session;
};

constexpr const char* kClaudeTurn = R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hé"}}}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"Héllo"}]}}
emit {"type":"result","subtype":"success","result":"Héllo","usage":{"input_tokens":1}}
read_line
)";

TEST_F(ChatSessionTest, UserMessageStreamsTheTurnAndCompletesWithTheFinalText) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(kClaudeTurn);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  auto task = start();
  command(message(1));

  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->assistant_message, std::optional<std::string>("Héllo"));
  const auto* started = wait_for<Msg::ChatMessageStarted>();
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(started->turn_id.has_value());
  EXPECT_EQ(done->turn_id, started->turn_id);
  const auto* announced = wait_for<Msg::ChatStarted>();
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->local_thread_id, *started->turn_id);
  EXPECT_EQ(announced->local_session_id, started->turn_id);

  // The delta travelled between the message's start and its completion.
  std::size_t started_at = index_of<Msg::ChatMessageStarted>();
  std::size_t delta_at = std::string::npos, completed_at = index_of<Msg::ChatMessageCompleted>();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto* e = seen[i].get_if<Msg::ChatEvent>();
    if (e && e->kind == "assistant_delta" && delta_at == std::string::npos) delta_at = i;
  }
  ASSERT_NE(delta_at, std::string::npos);
  EXPECT_LT(started_at, delta_at);
  EXPECT_LT(delta_at, completed_at);

  ASSERT_TRUE(eventually([&] { return stages().size() >= 7; }));
  EXPECT_THAT(stages(),
              ::testing::ElementsAre("runner_message_received", "bridge_spawned",
                                     "bridge_turn_started", "first_agent_event",
                                     "first_assistant_text", "agent_completed", "turn_completion"));
  for (const auto* e : all<Msg::ChatEvent>()) {
    if (e->payload.value("stage", "") == "first_assistant_text") {
      EXPECT_EQ(e->payload["delta_chars"], 2);  // characters, not bytes
      EXPECT_EQ(e->payload["message_id"], uuid_of(101).to_string());
    }
  }
  // Every chat_event of the session has a number of its own.
  std::set<std::uint64_t> seqs;
  std::size_t events = 0;
  for (const auto* e : all<Msg::ChatEvent>()) {
    seqs.insert(e->bridge_seq);
    ++events;
  }
  EXPECT_EQ(seqs.size(), events);
  EXPECT_FALSE(state::chat_turn_active(state));

  command(cmd::Close{std::string("done")});
  EXPECT_TRUE(finished(task));
  EXPECT_NE(wait_for<Msg::ChatClosed>(), nullptr);
}

using testing::process_runs;

// An OpenClaw chat keeps one acpx session: its three turns, the second sent
// as soon as the first completed, run on one bridge, each turn's acpx
// prompting the one named session, whose queue owner (started by the first
// prompt in a session of its own) serves them all; the session's end closes
// the named session and leaves no process of it.
TEST_F(ChatSessionTest, AnOpenClawChatKeepsOneAcpxSessionUntilItEnds) {
  testing::FakeAcpAgent fake(R"(owner_once 300
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"oc-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}}}
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
)");
  fake.sessions_script(R"(out {"action":"session_ensured","name":"n"})"
                       "\n");
  runner.agent.kind = config::AgentKind::OpenClaw;
  runner.openclaw.binary = fake.program().string();
  auto task = start();
  std::string named;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    command(message(n));
    const auto* done = completed(n);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, "completed");
    const std::vector<std::string> argv = fake.argv();
    auto s = std::find(argv.begin(), argv.end(), "-s");
    ASSERT_NE(s, argv.end()) << ::testing::PrintToString(argv);
    if (named.empty()) named = *(s + 1);
    EXPECT_EQ(*(s + 1), named);
    ASSERT_NE(fake.owner(), 0);
    EXPECT_TRUE(process_runs(fake.owner()));
  }
  ASSERT_TRUE(eventually([&] {
    auto got = stages();
    return std::count(got.begin(), got.end(), "bridge_reused") == 2;
  }));
  const auto got = stages();
  EXPECT_EQ(std::count(got.begin(), got.end(), "bridge_spawned"), 1);

  command(cmd::Close{std::string("done")});
  EXPECT_TRUE(finished(task));
  EXPECT_FALSE(process_runs(fake.owner()));
  const std::vector<std::string> closed = fake.sessions_argv();
  ASSERT_GE(closed.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(closed.end() - 3, closed.end()),
            (std::vector<std::string>{"sessions", "close", named}));
}

struct WarmCase {
  const char* what;
  config::AgentKind kind;
  std::string script;  // of the agent; empty: its program is missing
  const char* kind_sent;
  std::optional<std::string> session;  // the chat_warmed local_session_id
};

TEST_F(ChatSessionTest, WarmUpOpensTheAgentsConversationOrReportsTheFailure) {
  const WarmCase cases[] = {
      {"codex thread start", config::AgentKind::Codex, kCodexHandshake, "chat_warmed",
       std::string("th-1")},
      {"grok session", config::AgentKind::Grok,
       R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
drain
)",
       "chat_warmed", std::string("s-1")},
      {"claude holds no session yet", config::AgentKind::ClaudeCode, "read_line\n", "chat_warmed",
       std::nullopt},
      {"codex that cannot start", config::AgentKind::Codex, "", "chat_warm_failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    std::optional<FakeCodex> codex;
    std::optional<testing::FakeAcpAgent> grok;
    std::optional<testing::FakeStreamJson> claude;
    runner.agent.kind = c.kind;
    runner.codex.binary = (tmp / "no-such-codex").string();
    if (c.kind == config::AgentKind::Codex && !c.script.empty()) {
      codex.emplace(c.script);
      runner.codex.binary = codex->binary();
    } else if (c.kind == config::AgentKind::Grok) {
      grok.emplace(c.script);
      runner.grok.binary = grok->program().string();
    } else if (c.kind == config::AgentKind::ClaudeCode) {
      claude.emplace(FAKE_STREAM_JSON, "claude");
      claude->script(c.script);
      runner.claude_code.binary = claude->program().string();
    }
    auto task = start(util::Uuid::new_v4());
    cmd::Warm warm;
    warm.local_session_id = "";  // empty: no resume id
    command(warm);
    const auto* outcome = wait_for<Msg::ChatEvent>([](const Msg::ChatEvent& e) {
      return e.kind == "chat_warmed" || e.kind == "chat_warm_failed";
    });
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->kind, c.kind_sent);
    if (outcome->kind == "chat_warmed") {
      EXPECT_EQ(outcome->payload["already_warm"], false);
      EXPECT_EQ(outcome->payload["local_session_id"], json_or_null(c.session));
      if (c.session) {
        const auto* announced = wait_for<Msg::ChatStarted>();
        ASSERT_NE(announced, nullptr);
        EXPECT_EQ(announced->local_thread_id, *c.session);
      }
      for (const auto* e : all<Msg::ChatEvent>()) {
        if (e->payload.value("stage", "") == "bridge_spawned") {
          EXPECT_EQ(e->payload["resume_id_present"], false);
        }
      }
    } else {
      EXPECT_THAT(outcome->payload["detail"].get<std::string>(), HasSubstr("spawning"));
      // The failure carries the number of the timing event before it. Timing
      // posts arrive from tasks of their own, maybe after the outcome.
      EXPECT_NE(wait_for<Msg::ChatEvent>([&](const Msg::ChatEvent& e) {
                  return e.kind == "chat_timing" && e.bridge_seq == outcome->bridge_seq;
                }),
                nullptr);
      std::uint64_t last_timing = 0;
      for (const auto* e : all<Msg::ChatEvent>()) {
        if (e->kind == "chat_timing") last_timing = std::max(last_timing, e->bridge_seq);
      }
      EXPECT_EQ(outcome->bridge_seq, last_timing);
    }
    if (outcome->kind == "chat_warmed") {
      command(warm);
      const auto* again = wait_for<Msg::ChatEvent>([&](const Msg::ChatEvent& e) {
        return e.kind == "chat_warmed" && e.bridge_seq > outcome->bridge_seq;
      });
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->payload["already_warm"], true);
      // Timing posts arrive from tasks of their own, maybe after the outcome.
      EXPECT_TRUE(eventually([&] {
        auto got = stages();
        return std::find(got.begin(), got.end(), "bridge_reused") != got.end();
      }));
    }
    command(cmd::Stop{});
    EXPECT_TRUE(finished_and_posted(task));
    EXPECT_TRUE(all<Msg::ChatClosed>().empty()) << "Stop is silent";
  }
}

constexpr const char* kCodexTurnStart = R"(expect turn/start {"result":{"turn":{"id":"t1"}}}
)";

// A command the policy cannot decide ("make" is on no list).
constexpr const char* kCodexApprovalTurn =
    R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"call-1","command":"make deploy","reason":"deploy"}}
expect_reply 0
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";

struct ChatApprovalCase {
  const char* what;
  // Decides the pending request; nothing lets its window pass.
  std::function<void(ChatSessionTest&)> decide;
  const char* agent_decision;
};

TEST_F(ChatSessionTest, ApprovalInATurnIsDecidedByTheCloudALocalClientOrItsExpiry) {
  const ChatApprovalCase cases[] = {
      {"cloud chat_decide",
       [](ChatSessionTest& t) {
         // As the runner loop resolves the cloud's chat_decide.
         auto got = run_on(
             t.rt, t.router->resolve_approval(t.session_id, "call-1", ipc::ApprovalDecision::Accept,
                                              ipc::ApprovalSource::Cloud));
         EXPECT_TRUE(got.has_value());
       },
       "accept"},
      {"local decision",
       [](ChatSessionTest& t) {
         auto got = run_on(t.rt, t.router->resolve_local_decision(
                                     "call-1", ipc::ApprovalDecision::AcceptForSession));
         EXPECT_TRUE(got.has_value());
       },
       "acceptForSession"},
      {"expiry", nullptr, "decline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    FakeCodex fake(std::string(kCodexHandshake) + kCodexTurnStart + kCodexApprovalTurn);
    runner.codex.binary = fake.binary();
    auto task = start(util::Uuid::new_v4());
    command(message(1));
    const auto* asked = wait_for<Msg::ChatApprovalRequest>();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->local_approval_id, "call-1");
    EXPECT_EQ(asked->kind, cloud::ApprovalKind::CommandExecution);
    EXPECT_EQ(asked->reason, std::optional<std::string>("deploy"));
    auto pending = run_on(rt, router->list_pending_approvals());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].run_id, uuid_of(101));
    if (c.decide) {
      c.decide(*this);
    } else {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(kChatApprovalWindow + 1s);
    }
    const auto* done = completed(1);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, "completed");
    EXPECT_TRUE(run_on(rt, router->list_pending_approvals()).empty());
    bool answered = false;
    for (const auto& f : fake.stdin_frames()) {
      answered =
          answered || (!f.contains("method") && f.value("id", -1) == 0 && f.contains("result") &&
                       f["result"].value("decision", "") == c.agent_decision);
    }
    EXPECT_TRUE(answered);
    command(cmd::Stop{});
    EXPECT_TRUE(finished(task));
  }
}

// A chat turn's command the policy refuses by itself, in disguise: no
// question reaches the cloud, the agent is told no, and the log says so with
// the runner, the chat session, the kind and the command.
TEST_F(ChatSessionTest, ACommandThePolicyRefusesIsLoggedAndNeverAsked) {
  runner.approval_policy = config::approval_policy_defaults();
  FakeCodex fake(std::string(kCodexHandshake) + kCodexTurnStart +
                 R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"call-1","command":"/bin/bash -lc 'timeout 5 git --no-pager push'"}}
expect_reply 0
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  runner.codex.binary = fake.binary();
  util::log::CaptureSink sink{util::log::Filter(util::log::Level::kInfo)};
  auto task = start();
  command(message(1));
  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "completed");
  EXPECT_TRUE(all<Msg::ChatApprovalRequest>().empty());
  bool declined = false;
  for (const auto& f : fake.stdin_frames()) {
    declined = declined || (!f.contains("method") && f.value("id", -1) == 0 &&
                            f.contains("result") && f["result"].value("decision", "") == "decline");
  }
  EXPECT_TRUE(declined);
  std::vector<util::log::Record> refusals;
  for (const auto& r : sink.records()) {
    if (r.target == "korvel::approval::policy") refusals.push_back(r);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].message, "approval policy denied a request");
  EXPECT_EQ(refusals[0].field("runner"), runner.name);
  EXPECT_EQ(refusals[0].field("chat_session_id"), session_id.to_string());
  EXPECT_EQ(refusals[0].field("kind"), "command_execution");
  EXPECT_EQ(refusals[0].field("command"), "/bin/bash -lc 'timeout 5 git --no-pager push'");
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
}

TEST_F(ChatSessionTest, CancelWhileAnApprovalWaitsInterruptsTheTurn) {
  FakeCodex fake(
      std::string(kCodexHandshake) + kCodexTurnStart +
      R"(emit {"jsonrpc":"2.0","method":"item/commandExecution/requestApproval","params":{"approvalId":"call-1","command":"make deploy"}}
expect turn/interrupt {"result":{}}
mark interrupted
hang
)");
  runner.codex.binary = fake.binary();
  auto task = start();
  command(message(1));
  ASSERT_NE(wait_for<Msg::ChatApprovalRequest>(), nullptr);
  command(cmd::Cancel{std::string("user")});
  step_until_interrupted(fake);
  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "cancelled");
  EXPECT_FALSE(done->assistant_message.has_value());
  EXPECT_TRUE(eventually([&] { return fake.read_method("turn/interrupt"); }));
  EXPECT_TRUE(run_on(rt, router->list_pending_approvals()).empty());
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
}

TEST_F(ChatSessionTest, CancelMidTurnInterruptsTheAgentAndTheNextMessageWorks) {
  // Codex: turn/interrupt to the app server, which goes on serving.
  {
    SCOPED_TRACE("codex");
    FakeCodex fake(
        std::string(kCodexHandshake) + kCodexTurnStart +
        R"(emit {"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"wor"}}
expect turn/interrupt {"result":{}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted"}}}
expect turn/start {"result":{"turn":{"id":"t2"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
    runner.codex.binary = fake.binary();
    auto task = start();
    command(message(1));
    ASSERT_NE(wait_for<Msg::ChatEvent>(
                  [](const Msg::ChatEvent& e) { return e.kind == "assistant_delta"; }),
              nullptr);
    command(cmd::Cancel{});
    step_until_interrupted(fake);
    const auto* first = completed(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, "cancelled");
    command(message(2));
    const auto* second = completed(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->status, "completed");
    command(cmd::Stop{});
    EXPECT_TRUE(finished(task));
  }
  // Claude Code: the process is killed; the next turn spawns a new one and
  // announces the new conversation.
  {
    SCOPED_TRACE("claude");
    seen.clear();
    testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
    fake.script(1, R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}}
ignore_sigterm
hang
)");
    fake.script(2, kClaudeTurn);
    runner.agent.kind = config::AgentKind::ClaudeCode;
    runner.claude_code.binary = fake.program().string();
    auto task = start(uuid_of(2));
    command(message(1));
    ASSERT_NE(wait_for<Msg::ChatEvent>(
                  [](const Msg::ChatEvent& e) { return e.kind == "assistant_delta"; }),
              nullptr);
    command(cmd::Cancel{});
    const auto* first = completed(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, "cancelled");
    command(message(2));
    const auto* second = completed(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->assistant_message, std::optional<std::string>("Héllo"));
    EXPECT_TRUE(fake.started(2));
    // The message named no conversation: the agent's own goes on.
    EXPECT_THAT(fake.argv(2),
                ::testing::IsSupersetOf({std::string("--resume"), std::string("sess-1")}));
    EXPECT_THAT(fake.argv(1), ::testing::Not(::testing::Contains(std::string("--resume"))));
    EXPECT_TRUE(eventually([&] { return all<Msg::ChatStarted>().size() == 2; }));
    command(cmd::Close{});
    EXPECT_TRUE(finished(task));
  }
}

// Commands keep arriving while the agent streams: each one wins the select
// now and then just as the agent's next batch is read, and that batch must
// still reach the cloud.
TEST_F(ChatSessionTest, AgentBatchReadAsACommandArrivesIsNeverDropped) {
  constexpr int kDeltas = 400;
  std::string script = std::string(kCodexHandshake) + kCodexTurnStart;
  for (int i = 0; i < kDeltas; ++i) {
    script += R"(emit {"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"x"}})";
    script += "\n";
  }
  script += R"(emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}})";
  script += "\n";
  FakeCodex fake(script);
  runner.codex.binary = fake.binary();
  auto task = start();
  command(message(1));
  ASSERT_NE(wait_for<Msg::ChatMessageStarted>(), nullptr);
  // A running turn only logs a warm-up, so the commands change nothing else.
  // The flood ends with the turn: a warm-up after it is answered with a chat
  // event, and a flood of those would push the turn's deltas that still wait
  // to go out past the event lane's bound (the completion goes out after
  // them, so the test would flood on until they had been posted or dropped).
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load() && state::chat_turn_active(state)) {
      (void)mailbox.try_send(state::ChatCommand(cmd::Warm{}));
      std::this_thread::yield();
    }
  });
  const auto* done = completed(1);
  stop.store(true);
  flood.join();
  ASSERT_NE(done, nullptr);
  int deltas = 0;
  for (const auto* e : all<Msg::ChatEvent>()) deltas += e->kind == "assistant_delta";
  EXPECT_EQ(deltas, kDeltas);
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
}

// The runner's real transport to `cloud`, for a session's posts.
std::shared_ptr<cloud::RunnerTransport> transport_to(korvel::testing::FakeCloud& cloud,
                                                     async::Runtime& rt,
                                                     const std::filesystem::path& tmp) {
  korvel::testing::RunnerCredentials creds = cloud.add_runner();
  cloud::RunnerTokenStore store;
  store.credentials_path = tmp / "credentials.toml";
  const util::Uuid id = util::Uuid::parse(creds.runner_id).value();
  {
    auto g = store.state->try_lock();
    (*g)->runner_id = id;
    (*g)->runner_name = creds.runner_name;
    (*g)->refresh_token = creds.refresh_token;
    (*g)->refresh_token_generation = creds.refresh_token_generation;
  }
  cloud::CredentialsWriter keep = [](std::string, cloud::RunnerTokenStore,
                                     std::uint64_t) -> async::awaitable<Status> {
    co_return Status();
  };
  auto client = cloud::new_cloud_client(rt.get_executor(), cloud.base_url(), 60s);
  if (!client.ok()) return nullptr;
  return std::make_shared<cloud::RunnerTransport>(std::move(store), std::move(client).value(), id,
                                                  std::move(keep));
}

// The session's posts over the runner's real transport to the fake cloud,
// which holds the turn's first post far longer than any test waits: the turn
// still reads its mailbox, and a cancel ends it.
TEST_F(ChatSessionTest, ACancelIsNotHeldUpByAPostTheCloudIsSlowToAnswer) {
  korvel::testing::FakeCloud cloud;
  ASSERT_TRUE(cloud.start().ok());
  cloud.set_fault(korvel::testing::Endpoint::ChatMessageAction,
                  korvel::testing::Fault::delay_by(std::chrono::minutes(10)));
  auto transport = transport_to(cloud, rt, tmp);
  ASSERT_TRUE(transport);

  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}}
ignore_sigterm
hang
)");
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  session_id = uuid_of(1);
  state::ChatSessionContext ctx = context(session_id);
  ctx.outbound = state::OutboundSender::direct(transport);
  auto task = rt.spawn(run_chat_session(std::move(ctx)));
  command(message(1));
  // The turn's chat_message_started has reached the cloud, which holds it.
  ASSERT_TRUE(eventually(
      [&] { return !cloud.requests(korvel::testing::Endpoint::ChatMessageAction).empty(); }));
  ASSERT_TRUE(state::chat_turn_active(state));
  command(cmd::Cancel{});
  EXPECT_TRUE(eventually([&] { return !state::chat_turn_active(state); }));
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
  cloud.stop();
}

// A cloud slow to take chat events still hears a turn in the order the turn
// spoke: its deltas come before its completion, although the two travel apart
// and each event post takes a while. (The events' own limits run on the
// manual clock, which stands still here.)
TEST_F(ChatSessionTest, ACloudSlowToTakeEventsHearsTheDeltasBeforeTheCompletion) {
  korvel::testing::FakeCloud cloud;
  ASSERT_TRUE(cloud.start().ok());
  cloud.set_fault(korvel::testing::Endpoint::ChatSessionAction,
                  korvel::testing::Fault::delay_by(100ms).for_action("events"));
  auto transport = transport_to(cloud, rt, tmp);
  ASSERT_TRUE(transport);
  constexpr int kDeltas = 4;
  std::string script =
      "read_line\n"
      R"(emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]})"
      "\n";
  for (int i = 0; i < kDeltas; ++i) {
    script +=
        R"(emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})"
        "\n";
  }
  script +=
      R"(emit {"type":"result","subtype":"success","result":"xxxx","usage":{"input_tokens":1}})"
      "\nread_line\n";
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(script);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  session_id = uuid_of(1);
  state::ChatSessionContext ctx = context(session_id);
  drain_of_session = ctx.drain;
  ctx.outbound = state::OutboundSender::direct(transport);
  auto task = rt.spawn(run_chat_session(std::move(ctx)));
  command(message(1));
  auto completion_heard = [&] {
    for (const auto& r : cloud.requests(korvel::testing::Endpoint::ChatMessageAction)) {
      if (r.path.find("/complete") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(completion_heard));
  command(cmd::Close{});
  EXPECT_TRUE(finished_and_posted(task));

  // In the order the cloud received them.
  std::vector<std::string> heard;
  for (const auto& r : cloud.requests()) {
    const auto body = r.json_body();
    if (r.endpoint == korvel::testing::Endpoint::ChatMessageAction &&
        r.path.find("/complete") != std::string::npos) {
      heard.push_back("complete");
    } else if (r.endpoint == korvel::testing::Endpoint::ChatSessionAction && body.is_object() &&
               body.value("kind", "") == "assistant_delta") {
      heard.push_back("delta");
    }
  }
  std::vector<std::string> want(kDeltas, "delta");
  want.push_back("complete");
  EXPECT_EQ(heard, want);
  cloud.stop();
}

TEST_F(ChatSessionTest, SecondMessageDuringATurnIsRefusedAndTheTurnGoesOn) {
  // The turn runs until the test has seen the refusal: a turn that ended first
  // would take the second message as its own.
  const std::filesystem::path go = tmp / "go";
  FakeCodex fake(std::string(kCodexHandshake) + kCodexTurnStart +
                 R"(emit {"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"a"}}
wait_file )" + go.string() +
                 R"(
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  runner.codex.binary = fake.binary();
  auto task = start();
  command(message(1));
  ASSERT_NE(wait_for<Msg::ChatMessageStarted>(), nullptr);
  command(message(2));
  const auto* refused = wait_for<Msg::ChatFailed>();
  testing::write_file(go, "");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "chat_turn_active");
  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "completed");
  EXPECT_FALSE(task.is_finished());
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
}

// A second message while the agent is still starting (its handshake not yet
// answered) is refused as it is once the turn runs, and the starting agent is
// kept: it is started once and answers the first message.
TEST_F(ChatSessionTest, SecondMessageDuringTheAgentsStartIsRefusedAndTheStartGoesOn) {
  FakeCodex fake("mark starting\nsleep 1500\n" + std::string(kCodexHandshake) + kCodexTurnStart +
                 R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  runner.codex.binary = fake.binary();
  auto record_lines = [&](const std::string& key) {
    std::size_t n = 0;
    std::ifstream in(fake.dir.path() / "record");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      n += j.is_object() && j.contains(key);
    }
    return n;
  };
  auto task = start();
  command(message(1));
  ASSERT_TRUE(eventually([&] { return record_lines("marker") > 0; }));
  command(message(2));
  const auto* refused = wait_for<Msg::ChatFailed>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "chat_turn_active");
  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(record_lines("argv"), 1u) << "the agent was started again";
  EXPECT_FALSE(task.is_finished());
  command(cmd::Stop{});
  EXPECT_TRUE(finished(task));
}

// A turn that fails (the agent reports a failure, or its output ends mid-turn)
// is over for the runner's turn slot by the time the cloud hears of it, and
// the session answers the next message: from the same agent when it lives,
// else from a new one.
TEST_F(ChatSessionTest, AFailedTurnIsOverAndTheNextMessageIsAnswered) {
  constexpr const char* kInit =
      R"(emit {"type":"system","subtype":"init","session_id":"sess-1","tools":[]}
)";
  const struct {
    const char* name;
    std::string first;                  // the first claude's script
    std::optional<std::string> second;  // a second claude's, when one is started
    const char* code;
  } cases[] = {
      {"the agent fails the turn",
       std::string("read_line\n") + kInit +
           R"(emit {"type":"result","subtype":"error_during_execution","is_error":true,"result":"model failure"}
read_line
emit {"type":"result","subtype":"success","result":"second"}
read_line
)",
       std::nullopt, "agent_failed"},
      {"the agent's output ends mid-turn", std::string("read_line\n") + kInit + "exit 0\n",
       std::string("read_line\n") + kInit +
           R"(emit {"type":"result","subtype":"success","result":"second"}
read_line
)",
       "agent_stdout_closed"},
      // Its exit comes only after the next message: the session must not
      // take the agent for a live one because its exit has not been seen.
      {"the agent's output ends mid-turn, the agent lives on",
       std::string("read_line\n") + kInit + "close_stdout\nread_line\nhang\n",
       std::string("read_line\n") + kInit +
           R"(emit {"type":"result","subtype":"success","result":"second"}
read_line
)",
       "agent_stdout_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
    fake.script(1, c.first);
    if (c.second) fake.script(2, *c.second);
    runner.agent.kind = config::AgentKind::ClaudeCode;
    runner.claude_code.binary = fake.program().string();
    auto task = start();
    command(message(1));
    const auto* failed = wait_for<Msg::ChatFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, c.code);
    EXPECT_FALSE(turn_active.borrow()) << "the failure went out while the turn slot was taken";
    EXPECT_FALSE(state::chat_turn_active(state));
    command(message(2));
    const auto* second = completed(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->assistant_message, std::optional<std::string>("second"));
    EXPECT_EQ(fake.started(2), c.second.has_value());
    command(cmd::Stop{});
    EXPECT_TRUE(finished_and_posted(task));
  }
}

// A line an agent writes past the cap of its output reader (a reply of 17
// MiB) may be the one that ends its turn: for every kind that speaks a line
// at a time, the turn fails at once instead of waiting for an ending that was
// cut away, and the next message is answered by the agent started anew.
TEST_F(ChatSessionTest, ALineOverTheOutputCapFailsTheTurnAndTheNextMessageIsAnswered) {
  // One line of 17 MiB: the prefix, "x" that many times, the suffix.
  auto over_cap = [](const char* command, const std::string& prefix, const std::string& suffix) {
    return std::string(command) + " 17825792 " + prefix + "\tx\t" + suffix + "\n";
  };
  const std::string claude_init =
      R"(emit {"type":"system","subtype":"init","session_id":"sess-1","tools":[]})"
      "\n";
  const std::string cursor_init = R"(emit {"type":"system","subtype":"init","session_id":"cs-1"})"
                                  "\n";
  const std::string acp_chunk =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"oc-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const std::string acp_end = R"(out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})"
                              "\n";
  struct Case {
    const char* what;
    config::AgentKind kind;
    std::string first;   // the script of the agent's first start
    std::string second;  // of its second
    std::string reply;   // the answer to the second message
  };
  const Case cases[] = {
      {"Codex", config::AgentKind::Codex, "serve\n", "", "hello"},
      {"Claude Code, its result line", config::AgentKind::ClaudeCode,
       "read_line\n" + claude_init +
           over_cap("emit_repeated", R"({"type":"result","subtype":"success","result":")",
                    R"("})") +
           "read_line\n",
       "read_line\n" + claude_init +
           R"(emit {"type":"result","subtype":"success","result":"second"})"
           "\nread_line\n",
       "second"},
      {"Cursor Agent, its assistant line", config::AgentKind::CursorAgent,
       cursor_init +
           over_cap("emit_repeated",
                    R"({"type":"assistant","message":{"content":[{"type":"text","text":")",
                    R"("}]}})") +
           R"(emit {"type":"result","subtype":"success","result":"first"})"
           "\n",
       cursor_init + R"(emit {"type":"result","subtype":"success","result":"second"})"
                     "\n",
       "second"},
      {"OpenClaw, its message chunk", config::AgentKind::OpenClaw,
       "out " + acp_chunk + R"(first"}}}})" + "\n" +
           over_cap("out_repeated", acp_chunk, R"("}}}})") + acp_end,
       "out " + acp_chunk + R"(second"}}}})" + "\n" + acp_end, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    std::optional<FakeCodex> codex;
    std::optional<testing::FakeStreamJson> stream_json;
    std::optional<testing::FakeAcpAgent> acp;
    runner.agent.kind = c.kind;
    if (c.kind == config::AgentKind::Codex) {
      codex.emplace(c.first);
      runner.codex.binary = codex->binary();
    } else if (c.kind == config::AgentKind::OpenClaw) {
      acp.emplace(c.first);
      acp->script(2, c.second);
      acp->sessions_script(R"(out {"action":"session_ensured","name":"n"})"
                           "\n");
      runner.openclaw.binary = acp->program().string();
    } else {
      const bool claude = c.kind == config::AgentKind::ClaudeCode;
      stream_json.emplace(FAKE_STREAM_JSON, claude ? "claude" : "cursor-agent");
      stream_json->script(1, c.first);
      stream_json->script(2, c.second);
      (claude ? runner.claude_code.binary : runner.cursor_agent.binary) =
          stream_json->program().string();
    }
    util::log::CaptureSink logs{util::log::Filter(util::log::Level::kWarn)};
    auto task = start(util::Uuid::new_v4());
    command(message(1, "huge"));
    const auto* failed = wait_for<Msg::ChatFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, "agent_stdout_closed");
    // It says why the output ended: not the agent closing it.
    EXPECT_EQ(failed->detail,
              std::optional<std::string>(
                  "agent output line over 16 MiB: the agent's reply line was over the bound; "
                  "the turn was ended"));
    EXPECT_TRUE(all<Msg::ChatMessageCompleted>().empty());
    EXPECT_TRUE(logs.contains("agent output line over 16 MiB"));
    command(message(2));
    const auto* second = completed(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->assistant_message, std::optional<std::string>(c.reply));
    command(cmd::Stop{});
    EXPECT_TRUE(finished_and_posted(task));
  }
}

// Claude Code no longer has the conversation the chat kept (its store was
// cleaned, another config folder): its start says so and it exits before its
// init frame. The turn is answered from a new conversation, with one WARN,
// and the gone id is never offered again, also when the cloud names it.
TEST_F(ChatSessionTest, AKeptConversationTheAgentNoLongerHasIsDroppedAndANewOneStarted) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(1, R"(read_line
emit {"type":"result","subtype":"error_during_execution","is_error":true,"num_turns":0,"session_id":"gone-1","errors":["No conversation found with session ID: gone-1"],"startup_failure_reason":"resume_target_not_found"}
stderr No conversation found with session ID: gone-1
exit 1
)");
  fake.script(2, R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-2","tools":[]}
emit {"type":"result","subtype":"success","result":"fresh"}
read_line
hang
)");
  fake.script(3, R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-2","tools":[]}
emit {"type":"result","subtype":"success","result":"again"}
read_line
)");
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  util::log::CaptureSink sink{util::log::Filter(util::log::Level::kWarn)};
  auto task = start();
  cmd::UserMessage first = message(1);
  first.local_session_id = "gone-1";
  command(first);
  const auto* done = completed(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->turn_id, "sess-2");
  EXPECT_EQ(done->assistant_message, std::optional<std::string>("fresh"));
  EXPECT_TRUE(all<Msg::ChatFailed>().empty());
  auto has = [](const std::vector<std::string>& argv, const std::string& word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  };
  EXPECT_TRUE(has(fake.argv(1), "gone-1"));
  EXPECT_FALSE(has(fake.argv(2), "--resume"));
  std::size_t warned = 0;
  for (const auto& r : sink.records()) {
    if (r.message.find("no longer has the chat's conversation") != std::string::npos) ++warned;
  }
  EXPECT_EQ(warned, 1u);
  // A cancel ends the second agent: the next one resumes the new
  // conversation, though the cloud still names the gone one.
  command(message(2));
  ASSERT_TRUE(eventually([&] { return fake.stdin_lines(2).size() == 2; }));
  command(cmd::Cancel{});
  ASSERT_NE(completed(2), nullptr);
  cmd::UserMessage third = message(3);
  third.local_session_id = "gone-1";
  command(third);
  ASSERT_NE(completed(3), nullptr);
  EXPECT_TRUE(has(fake.argv(3), "sess-2"));
  EXPECT_FALSE(has(fake.argv(3), "gone-1"));
  command(cmd::Stop{});
  EXPECT_TRUE(finished_and_posted(task));
}

// A kind that resumes by an id on its command line and cannot start with the
// chat's id fails before its first frame, whatever it says: the start is made
// once more without the id, and when that one goes through the id is dropped
// (one WARN) and never offered again, though the cloud names it. A program
// that fails both starts is broken, not the id: the turn fails and the id is
// offered again once the program is back.
TEST_F(ChatSessionTest, AKeptIdTheAgentCannotStartWithIsTriedOnceWithoutIt) {
  const std::string fails = "stderr error: session not found\nexit 1\n";
  struct Case {
    const char* what;
    config::AgentKind kind;
    const char* program;
    const char* resume_flag;
    std::string retry;  // the script of the start without the id
    bool dropped;       // the retry went through
  };
  const Case cases[] = {
      {"Cursor Agent", config::AgentKind::CursorAgent, "cursor-agent", "--resume",
       R"(emit {"type":"system","subtype":"init","session_id":"cs-2"}
emit {"type":"result","subtype":"success","result":"fresh"}
)",
       true},
      {"Muse Code", config::AgentKind::MuseCode, "muse", "--session-id",
       R"(read_to_eof
emit {"type":"system","subtype":"init","session_id":"ms-2"}
emit {"type":"result","subtype":"success","result":"fresh"}
)",
       true},
      {"Cursor Agent, broken", config::AgentKind::CursorAgent, "cursor-agent", "--resume", fails,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    testing::FakeStreamJson fake(FAKE_STREAM_JSON, c.program);
    fake.script(1, c.kind == config::AgentKind::MuseCode ? "read_to_eof\n" + fails : fails);
    fake.script(2, c.retry);
    fake.script(3, c.dropped ? c.retry : fails);
    if (!c.dropped) fake.script(fails);  // its retries too
    runner.agent.kind = c.kind;
    runner.cursor_agent.binary = fake.program().string();
    runner.muse_code.binary = fake.program().string();
    util::log::CaptureSink sink{util::log::Filter(util::log::Level::kWarn)};
    auto task = start(util::Uuid::new_v4());
    auto naming_the_id = [&](int n) {
      cmd::UserMessage m = message(n);
      m.local_session_id = "gone-1";
      return m;
    };
    command(naming_the_id(1));
    auto has = [](const std::vector<std::string>& argv, const std::string& word) {
      return std::find(argv.begin(), argv.end(), word) != argv.end();
    };
    std::size_t warned = 0;
    auto count_warnings = [&] {
      warned = 0;
      for (const auto& r : sink.records()) {
        warned += r.message.find("no longer has the chat's conversation") != std::string::npos;
      }
    };
    if (c.dropped) {
      const auto* done = completed(1);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(done->assistant_message, std::optional<std::string>("fresh"));
      EXPECT_TRUE(all<Msg::ChatFailed>().empty());
    } else {
      ASSERT_NE(wait_for<Msg::ChatFailed>(), nullptr);
    }
    EXPECT_TRUE(has(fake.argv(1), c.resume_flag) && has(fake.argv(1), "gone-1"));
    ASSERT_TRUE(fake.started(2));
    EXPECT_FALSE(has(fake.argv(2), "gone-1"));
    EXPECT_FALSE(has(fake.argv(2), c.resume_flag));
    count_warnings();
    EXPECT_EQ(warned, c.dropped ? 1u : 0u);
    // The next turn: the id again only when it was not proved gone.
    seen.clear();
    command(naming_the_id(2));
    if (c.dropped) {
      ASSERT_NE(completed(2), nullptr);
    } else {
      ASSERT_NE(wait_for<Msg::ChatFailed>(), nullptr);
    }
    ASSERT_TRUE(fake.started(3));
    EXPECT_EQ(has(fake.argv(3), "gone-1"), !c.dropped);
    command(cmd::Stop{});
    EXPECT_TRUE(finished_and_posted(task));
  }
}

// A turn whose agent cannot start is reported before its agent is stopped,
// and the turn slot is free by then: a stop that waits out its grace (an app
// server that ignores SIGTERM, on a clock that stands still) holds up nothing.
TEST_F(ChatSessionTest, AFailedStartFreesTheTurnSlotBeforeItsAgentIsStopped) {
  FakeCodex fake(R"(ignore_sigterm
ignore_eof
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"error":{"code":-32603,"message":"no thread today"}}
hang
)");
  runner.codex.binary = fake.binary();
  auto task = start();
  command(message(1));
  const auto* failed = wait_for<Msg::ChatFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "internal");
  EXPECT_FALSE(turn_active.borrow()) << "the turn slot is held while the agent is stopped";
  EXPECT_FALSE(state::chat_turn_active(state));
  command(cmd::Stop{});
  // The failed agent's grace and the kill's, then the session's end.
  EXPECT_TRUE(eventually([&] {
    clock.advance(1s);
    return task.is_finished();
  }));
}

TEST_F(ChatSessionTest, PreparationErrorIsReportedAsInternalAndTheSessionStaysOpen) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(kClaudeTurn);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  auto task = start();
  cmd::UserMessage outside = message(1);
  outside.cwd = "../elsewhere";
  command(outside);
  const auto* failed = wait_for<Msg::ChatFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "internal");
  EXPECT_THAT(failed->detail.value_or(""), HasSubstr("chat cwd is outside runner workspace"));
  command(message(2));
  ASSERT_NE(completed(2), nullptr);
  command(cmd::Shutdown{});
  EXPECT_TRUE(finished_and_posted(task));
  EXPECT_EQ(all<Msg::ChatClosed>().size(), 1u);
}

// Whether the bare origin holds `branch` with `file` in its tree.
bool origin_has(const std::filesystem::path& origin, const std::string& branch,
                const std::string& file) {
  auto tree = testing::git_sync(origin, {"ls-tree", "-r", "--name-only", branch});
  return tree.ok() && tree->find(file) != std::string::npos;
}

TEST_F(ChatSessionTest, IdleSessionEndsSilentlyAndPushesItsWorkToOrigin) {
  ASSERT_TRUE(start_pool());
  runner.agent.kind = config::AgentKind::CursorAgent;  // starts nothing until a turn
  auto task = start();
  command(cmd::Warm{});
  ASSERT_NE(
      wait_for<Msg::ChatEvent>([](const Msg::ChatEvent& e) { return e.kind == "chat_warmed"; }),
      nullptr);
  auto chat_dir = workspace::chat_worktree_root(tmp / "runner");
  testing::write_file(chat_dir / "notes.txt", "from the agent\n");
  // The idle wait runs on the manual clock; git's own time limits run on it
  // too, so time moves once, while the session waits.
  bool ended = false;
  for (int i = 0; i < 2 && !ended; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kChatIdleTimeout + 1s);
    for (int j = 0; j < 3000 && !ended; ++j) {
      ended = task.is_finished();
      if (!ended) std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(all<Msg::ChatClosed>().empty());
  std::string branch = workspace::chat_session_branch_name(runner.runner_id, session_id);
  EXPECT_TRUE(origin_has(tmp / "origin.git", branch, "notes.txt"));
}

TEST_F(ChatSessionTest, DaemonStopFailsTheRunningTurnAndSavesTheWork) {
  ASSERT_TRUE(start_pool());
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}}
ignore_sigterm
hang
)");
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  auto task = start();
  command(message(1));
  ASSERT_NE(
      wait_for<Msg::ChatEvent>([](const Msg::ChatEvent& e) { return e.kind == "assistant_delta"; }),
      nullptr);
  auto chat_dir = workspace::chat_worktree_root(tmp / "runner");
  testing::write_file(chat_dir / "half.txt", "written mid-turn\n");
  // The session was started with the context's own drain; the daemon's stop
  // sets that one.
  drain_of_session->requested.set();
  const auto* failed = wait_for<Msg::ChatFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "daemon_restart");
  EXPECT_TRUE(finished_and_posted(task));
  EXPECT_TRUE(all<Msg::ChatMessageCompleted>().empty());
  EXPECT_FALSE(state::chat_turn_active(state));
  std::string branch = workspace::chat_session_branch_name(runner.runner_id, session_id);
  EXPECT_TRUE(origin_has(tmp / "origin.git", branch, "half.txt"));
  EXPECT_TRUE(run_on(
      rt, async::with_timeout(drain_of_session->wait_idle(), 5s, async::RealClock::instance())));
}

// A save whose push origin refuses keeps its commit on the session's local
// branch, whether the session ends or hands the worktree to another session;
// a session handed back the worktree finds its work there again.
TEST_F(ChatSessionTest, RefusedPushKeepsTheCommitLocally) {
  ASSERT_TRUE(start_pool());
  testing::write_file(tmp / "origin.git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(tmp / "origin.git" / "hooks" / "pre-receive",
                               std::filesystem::perms::owner_all);
  runner.agent.kind = config::AgentKind::CursorAgent;
  auto chat_dir = workspace::chat_worktree_root(tmp / "runner");
  auto warmed = [&](util::Uuid s) {
    return wait_for<Msg::ChatEvent>([s](const Msg::ChatEvent& e) {
             return e.kind == "chat_warmed" && e.chat_session_id == s;
           }) != nullptr;
  };
  // The session's local branch holds the file; origin does not.
  auto kept_locally = [&](util::Uuid s, const std::string& file) {
    std::string branch = workspace::chat_session_branch_name(runner.runner_id, s);
    auto tree = testing::git_sync(tmp / "clone", {"ls-tree", "-r", "--name-only", branch});
    return tree.ok() && tree->find(file) != std::string::npos &&
           !origin_has(tmp / "origin.git", branch, file);
  };
  {
    SCOPED_TRACE("the session ends");
    auto task = start(uuid_of(1));
    command(cmd::Warm{});
    ASSERT_TRUE(warmed(uuid_of(1)));
    testing::write_file(chat_dir / "notes.txt", "kept\n");
    command(cmd::Close{});
    EXPECT_TRUE(finished(task));
    EXPECT_TRUE(kept_locally(uuid_of(1), "notes.txt"));
    auto log = testing::git_sync(chat_dir, {"log", "-1", "--format=%s"});
    ASSERT_TRUE(log.ok());
    EXPECT_THAT(*log, HasSubstr(workspace::kChatPersistMessage));
    auto status = testing::git_sync(chat_dir, {"status", "--porcelain"});
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(util::trim(*status).empty());
  }
  {
    SCOPED_TRACE("the session hands the worktree over and gets it back");
    auto first = start(uuid_of(2));
    auto first_mailbox = mailbox;
    command(cmd::Warm{});
    ASSERT_TRUE(warmed(uuid_of(2)));
    testing::write_file(chat_dir / "handed.txt", "kept over the hand-over\n");
    auto second = start(uuid_of(3));
    command(cmd::Warm{});
    ASSERT_TRUE(warmed(uuid_of(3)));
    EXPECT_TRUE(kept_locally(uuid_of(2), "handed.txt"));
    command(cmd::Stop{});
    EXPECT_TRUE(finished(second));
    seen.clear();
    mailbox = first_mailbox;
    command(cmd::Warm{});
    ASSERT_TRUE(warmed(uuid_of(2)));
    EXPECT_TRUE(std::filesystem::exists(chat_dir / "handed.txt"));
    command(cmd::Stop{});
    EXPECT_TRUE(finished(first));
  }
}

TEST_F(ChatSessionTest, AnIdleSessionHandsTheWorktreeToTheNextSessionOfTheRunner) {
  ASSERT_TRUE(start_pool());
  runner.agent.kind = config::AgentKind::CursorAgent;
  auto first = start(uuid_of(1));
  auto first_mailbox = mailbox;
  command(cmd::Warm{});
  ASSERT_NE(wait_for<Msg::ChatEvent>([](const Msg::ChatEvent& e) {
              return e.kind == "chat_warmed" && e.chat_session_id == uuid_of(1);
            }),
            nullptr);
  auto chat_dir = workspace::chat_worktree_root(tmp / "runner");
  testing::write_file(chat_dir / "first.txt", "the first session's work\n");
  // Both sessions stay open; the idle first one saves its work and lets go.
  auto second = start(uuid_of(2));
  command(cmd::Warm{});
  ASSERT_NE(wait_for<Msg::ChatEvent>([](const Msg::ChatEvent& e) {
              return e.kind == "chat_warmed" && e.chat_session_id == uuid_of(2);
            }),
            nullptr);
  EXPECT_FALSE(first.is_finished());
  std::string first_branch = workspace::chat_session_branch_name(runner.runner_id, uuid_of(1));
  EXPECT_TRUE(origin_has(tmp / "origin.git", first_branch, "first.txt"));
  EXPECT_FALSE(std::filesystem::exists(chat_dir / "first.txt"));  // the second's branch now
  // The first one, ending without the worktree, saves nothing of the second's.
  testing::write_file(chat_dir / "second.txt", "the second session's work\n");
  ASSERT_TRUE(run_on(rt, first_mailbox.send(cmd::Stop{})));
  EXPECT_TRUE(finished(first));
  EXPECT_FALSE(origin_has(tmp / "origin.git", first_branch, "second.txt"));
  EXPECT_TRUE(std::filesystem::exists(chat_dir / "second.txt"));
  command(cmd::Stop{});
  EXPECT_TRUE(finished(second));
  std::string second_branch = workspace::chat_session_branch_name(runner.runner_id, uuid_of(2));
  EXPECT_TRUE(origin_has(tmp / "origin.git", second_branch, "second.txt"));
}

// A session waiting for the runner's chat worktree, which another session
// holds, still hears its mailbox and the daemon's stop: the wait may last a
// minute, and a cancel or close must not wait that long. (The claim's time
// limit runs on the manual clock, which stands still here.)
TEST_F(ChatSessionTest, ASessionWaitingForTheWorktreeStillHearsItsMailbox) {
  ASSERT_TRUE(start_pool());
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(kClaudeTurn);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  struct Case {
    const char* what;
    bool warm_first;                // a warm-up waits, not a turn
    std::function<void()> act;      // what reaches the waiting session
    std::vector<std::string> want;  // what the cloud hears, in order
    bool session_ends;
  };
  ChatSessionTest& self = *this;
  auto drain = [&self] { self.drain_of_session->request("daemon_restart", "daemon stopping"); };
  const std::vector<Case> cases = {
      {"a cancel of the waiting message",
       false,
       [&] { command(cmd::Cancel{}); },
       {"completed:cancelled"},
       false},
      {"a close", false, [&] { command(cmd::Close{}); }, {"completed:cancelled", "closed"}, true},
      {"a stop", false, [&] { command(cmd::Stop{}); }, {"completed:cancelled"}, true},
      {"a second message", false, [&] { command(message(2)); }, {"failed:chat_turn_active"}, false},
      {"the daemon's stop", false, drain, {"failed:daemon_restart"}, true},
      {"a close while a warm-up waits",
       true,
       [&] { command(cmd::Close{}); },
       {"warm_skipped:superseded", "closed"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    // Boxed: the test's time bound assigns its result, which a claim does not allow.
    auto take = [](util::Uuid runner_id) -> async::awaitable<std::unique_ptr<WorktreeClaim>> {
      auto got = co_await claim_chat_workspace(runner_id, uuid_of(9));
      if (!got.ok()) co_return nullptr;
      co_return std::make_unique<WorktreeClaim>(std::move(got).value());
    };
    std::unique_ptr<WorktreeClaim> holder = run_on(rt, take(runner.runner_id));
    ASSERT_TRUE(holder);
    auto task = start(uuid_of(20 + static_cast<int>(&c - cases.data())));
    if (c.warm_first) {
      command(cmd::Warm{});
    } else {
      command(message(1));
    }
    // The turn (or warm-up) has begun: it waits for the claim next.
    const std::string begun = c.warm_first ? "runner_warm_received" : "runner_message_received";
    ASSERT_NE(wait_for<Msg::ChatEvent>([&](const Msg::ChatEvent& e) {
                return e.chat_session_id == session_id && e.kind == "chat_timing" &&
                       e.payload.value("stage", "") == begun;
              }),
              nullptr);
    c.act();
    auto heard = [&] {
      take_into(seen);
      std::vector<std::string> got;
      for (const auto& m : seen) {
        if (const auto* done = m.get_if<Msg::ChatMessageCompleted>()) {
          got.push_back("completed:" + done->status);
        } else if (const auto* failed = m.get_if<Msg::ChatFailed>()) {
          got.push_back("failed:" + failed->code);
        } else if (m.is<Msg::ChatClosed>()) {
          got.push_back("closed");
        } else if (const auto* e = m.get_if<Msg::ChatEvent>();
                   e && e->kind == "chat_warm_skipped") {
          got.push_back("warm_skipped:" + e->payload.value("reason", ""));
        }
      }
      return got;
    };
    EXPECT_TRUE(eventually([&] { return heard().size() >= c.want.size(); }));
    EXPECT_EQ(heard(), c.want);
    if (c.session_ends) {
      EXPECT_TRUE(finished(task));
    } else {
      // The session goes on: once the worktree is free, the waiting message
      // runs (when it was not cancelled), else the next one.
      holder.reset();
      const bool cancelled = !c.want.empty() && c.want[0] == "completed:cancelled";
      if (cancelled) command(message(3));
      const auto* next = completed(cancelled ? 3 : 1);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->status, "completed");
      command(cmd::Stop{});
      EXPECT_TRUE(finished(task));
    }
    EXPECT_FALSE(state::chat_turn_active(state));
  }
}

// An agent slow to start (its handshake unanswered; the handshake's time
// limit runs on the manual clock, which stands still here): a cancel or the
// daemon's stop is heard during the start, the start is given up and the agent
// stopped.
TEST_F(ChatSessionTest, ACancelOrStopDuringTheAgentsStartIsHeard) {
  struct Case {
    const char* what;
    bool drain;
    std::string want;
  };
  const Case cases[] = {{"a cancel", false, "completed:cancelled"},
                        {"the daemon's stop", true, "failed:daemon_restart"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    FakeCodex fake("ignore_sigterm\nexpect initialize\nmark asked\nhang\n");
    runner.codex.binary = fake.binary();
    auto task = start(uuid_of(40 + n++));
    command(message(1));
    ASSERT_TRUE(eventually([&] { return fake.read_method("initialize"); }));
    if (c.drain) {
      drain_of_session->request("daemon_restart", "daemon stopping");
    } else {
      command(cmd::Cancel{});
    }
    std::string heard;
    EXPECT_TRUE(eventually([&] {
      take_into(seen);
      for (const auto& m : seen) {
        if (const auto* done = m.get_if<Msg::ChatMessageCompleted>()) {
          heard = "completed:" + done->status;
        } else if (const auto* failed = m.get_if<Msg::ChatFailed>()) {
          heard = "failed:" + failed->code;
        }
      }
      return !heard.empty();
    }));
    EXPECT_EQ(heard, c.want);
    if (!c.drain) {
      command(cmd::Stop{});
    }
    EXPECT_TRUE(finished(task));
    EXPECT_FALSE(state::chat_turn_active(state));
  }
}

}  // namespace
}  // namespace korvel::chat
