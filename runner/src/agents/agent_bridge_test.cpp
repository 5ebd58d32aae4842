/*
 * Drives AgentBridge values through the common operations, with scripted fake programs in place of
 * the agents. The main Codex test follows the whole path: spawn, start a turn, read batches until
 * Completed, shut down, then check what the fake recorded of its input. Others cover a launch that
 * fails, per-turn bridges with no process yet, refused approvals, and the end of an agent's child
 * processes. Coroutines run on an async::Runtime through run, and results are gathered in
 * variables outside them, so that fatal assertions can follow in the test body.
 */
#include "agents/agent_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/core/core_test_support.h"
#include "agents/core/event_helpers.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::agent {
namespace {
namespace agent_bridge_t {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::run;

// The scripted fake app server installed as `codex`, with its record.
struct FakeCodex {
  // Everything lives in one temporary directory: the program, the script beside it, the record and
  // a work folder that serves as workspace. The script has to be written before the bridge is
  // spawned.
  explicit FakeCodex(const std::string& script) {
    program = korvel::testing::install_fake(FAKE_CODEX, dir.path(), "codex");
    std::filesystem::create_directories(dir / "work");
    korvel::testing::write_file(dir / "script", script);
  }
  // Returns, in order, what the agent was sent, skipping record entries of other sorts such as
  // grandchild. Call it after shutdown, when the fake has stopped writing: a half-written line
  // would make json::parse throw. A missing record gives an empty list.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "record");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("stdin")) out.push_back(j["stdin"]);
    }
    return out;
  }
  korvel::testing::TempDir dir;
  std::filesystem::path program;
};

// SIGTERM is ignored so that the fake reads its input to the end before it
// exits: every line the bridge wrote is recorded.
constexpr const char* kCodexScript = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"t1"}}}
emit {"method":"item/fileChange/requestApproval","id":0,"params":{"threadId":"th-1","turnId":"t1","approvalId":"fc-1","reason":"edit"}}
expect_reply 0
emit {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"completed","error":null}}}
)";

config::RunnerConfig runner_of(config::AgentKind kind) {
  config::RunnerConfig r;
  r.name = "bot";
  r.agent.kind = kind;
  return r;
}

TEST(AgentBridge, DrivesACodexTurnThroughTheCommonOperations) {
  FakeCodex fake(kCodexScript);
  auto runner = runner_of(config::AgentKind::Codex);
  runner.codex.binary = util::path_to_utf8(fake.program);
  // No model is passed to the spawn, so this default must be the one sent; thread/start is checked
  // for it at the end.
  runner.codex.model_default = "m-default";
  async::Runtime rt(3);
  std::vector<std::string> kinds;
  run(rt, [&]() -> asio::awaitable<void> {
    auto spawned = co_await spawn_agent_process(std::nullopt, runner, fake.dir / "work", {});
    EXPECT_TRUE(spawned.ok()) << spawned.error().full();
    // ASSERT macros use a plain return, which a coroutine can't contain, so a failure here is an
    // EXPECT followed by co_return.
    if (!spawned.ok()) co_return;
    AgentBridge bridge = std::move(*spawned);
    EXPECT_EQ(agent_bridge_kind(bridge), config::AgentKind::Codex);
    EXPECT_EQ(agent_session_id(bridge), std::nullopt);
    // Taken before the bridge is moved away: the exit receiver in the view is still readable after
    // shutdown and then shows that the process ended.
    ProcessView view = agent_process_handles(bridge);
    EXPECT_TRUE(view.pid.has_value());
    EXPECT_FALSE(agent_process_exited(bridge));

    AgentTurn turn{"do it", std::nullopt, util::Uuid::new_v4()};
    auto cursor = co_await start_agent_turn(bridge, turn, fake.dir / "work");
    EXPECT_TRUE(cursor.ok()) << cursor.error().full();
    if (!cursor.ok()) co_return;
    EXPECT_EQ(cursor->index(), bridge.index());
    bool done = false;
    while (!done) {
      auto batch = co_await next_agent_event(bridge, *cursor);
      // An output that ends early breaks the loop rather than hanging it; the list of kinds then
      // comes up short and fails below.
      if (!batch) break;
      for (const auto& ev : *batch) {
        kinds.push_back(agent_event_kind(ev));
        // The fake waits at expect_reply 0 until this decision arrives, so turn/completed comes
        // only after it. Without the answer the loop would wait for an event that never comes.
        if (const auto* a = std::get_if<ApprovalRequestEvent>(&ev)) {
          Status sent = co_await send_approval_decision(bridge, a->approval_id,
                                                        cloud::ApprovalDecision::Decline);
          EXPECT_TRUE(sent.ok());
        }
        // Accumulated with or, so events after Completed in the same batch are still recorded and
        // can't reset the flag.
        done = done || std::holds_alternative<Completed>(ev);
      }
    }
    // The turn has ended: there is nothing to interrupt.
    Status interrupted = co_await agent_turn_control(bridge);
    EXPECT_TRUE(interrupted.ok());
    co_await shutdown_agent(std::move(bridge), 5s);
    EXPECT_TRUE(view.exit.borrow().has_value());
  }());
  EXPECT_THAT(kinds, ElementsAre("turn/started", "approval/request", "run/completed"));
  auto lines = fake.stdin_lines();
  // The lines are initialize, initialized, thread/start, turn/start and the approval reply.
  // Exactly five also shows that the interrupt after the finished turn sent nothing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[2], HasSubstr("\"model\":\"m-default\""));
  // The reply carries the JSON-RPC id 0 of the request, not its approvalId fc-1: the bridge maps
  // one to the other.
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":0,"result":{"decision":"decline"}})");
}

// Codex asks before it runs a command, so that the runner's policy decides,
// whatever that policy is: none approves every command.
TEST(AgentBridge, CodexThreadAsksWhateverTheRunnersApprovalPolicy) {
  config::ApprovalPolicySection nothing_to_deny;
  nothing_to_deny.auto_approve_readonly_shell = true;
  nothing_to_deny.auto_approve_workspace_writes = true;
  nothing_to_deny.auto_approve_network = true;
  config::ApprovalPolicySection denies_nothing_but_asks = nothing_to_deny;
  denies_nothing_but_asks.auto_approve_network = false;
  struct Case {
    const char* what;
    config::ApprovalPolicySection policy;
    const char* members;
  };
  // The expected members are the same text in all three rows: a policy that leaked into the thread
  // settings would make its row fail.
  const Case cases[] = {
      {"the default policy", config::approval_policy_defaults(),
       R"("sandbox":"workspace-write","approvalPolicy":"untrusted")"},
      {"a policy that can still ask", denies_nothing_but_asks,
       R"("sandbox":"workspace-write","approvalPolicy":"untrusted")"},
      {"a policy with all three flags and no deny list", nothing_to_deny,
       R"("sandbox":"workspace-write","approvalPolicy":"untrusted")"},
  };
  for (const auto& c : cases) {
    FakeCodex fake(R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
)");
    auto runner = runner_of(config::AgentKind::Codex);
    runner.codex.binary = util::path_to_utf8(fake.program);
    runner.approval_policy = c.policy;
    async::Runtime rt(2);
    run(rt, [&]() -> asio::awaitable<void> {
      auto spawned = co_await spawn_agent_process(std::nullopt, runner, fake.dir / "work", {});
      EXPECT_TRUE(spawned.ok());
      if (!spawned.ok()) co_return;
      AgentBridge bridge = std::move(*spawned);
      AgentTurn turn{"x", std::nullopt, util::Uuid::new_v4()};
      // Starting the turn is enough to have thread/start sent, so no events are read and the
      // bridge is shut down at once.
      auto cursor = co_await start_agent_turn(bridge, turn, fake.dir / "work");
      EXPECT_TRUE(cursor.ok());
      co_await shutdown_agent(std::move(bridge), 5s);
    }());
    auto lines = fake.stdin_lines();
    // A lower bound, checked before indexing: only thread/start at index 2 matters, and whether
    // turn/start was recorded before shutdown is left open.
    ASSERT_GE(lines.size(), 3u) << c.what;
    EXPECT_THAT(lines[2], HasSubstr(c.members)) << c.what;
  }
}

TEST(AgentBridge, ALaunchErrorLeavesNoBridge) {
  auto runner = runner_of(config::AgentKind::ClaudeCode);
  runner.claude_code.binary = "/nonexistent/claude";
  async::Runtime rt(2);
  // The result is returned out of the coroutine so that ASSERT_FALSE can be used on it in the test
  // body.
  auto r = run(rt, [&]() -> asio::awaitable<Result<AgentBridge>> {
    co_return co_await spawn_agent_process("m", runner, "/", std::nullopt);
  }());
  ASSERT_FALSE(r.ok());
  // message() is the outermost text alone; full() adds the cause, which is where the path that
  // failed appears.
  EXPECT_EQ(r.error().message(), "spawning claude subprocess");
#ifdef _WIN32
  EXPECT_THAT(r.error().full(), HasSubstr(R"(\\nonexistent\\claude)"));
#else
  EXPECT_THAT(r.error().full(), HasSubstr("/nonexistent/claude"));
#endif
}

// Per-turn bridges start nothing at spawn: no process to watch, nothing to
// interrupt or stop, and decisions are refused with the kind's text.
TEST(AgentBridge, PerTurnBridgesBeforeTheirFirstTurn) {
  struct Case {
    config::AgentKind kind;
    const char* refusal;
  } cases[] = {
      {config::AgentKind::CursorAgent,
       "cursor_agent bridge received approval a1 but approvals are not wired in MVP"},
      {config::AgentKind::OpenClaw,
       "openclaw bridge received approval a1 but approvals are not wired in MVP"},
      {config::AgentKind::MuseCode,
       "muse_code bridge received approval a1 but approvals are not wired in MVP"},
  };
  async::Runtime rt(2);
  for (const auto& c : cases) {
    // A new sink per kind, alive through the shutdown, so the check after the run covers the whole
    // life of this bridge.
    util::log::CaptureSink logs;
    auto runner = runner_of(c.kind);
    run(rt, [&]() -> asio::awaitable<void> {
      // The empty model counts as given. The resume id is readable at once as the session id,
      // though no agent has reported one yet.
      auto spawned = co_await spawn_agent_process("", runner, "/", "sess-1");
      EXPECT_TRUE(spawned.ok());
      if (!spawned.ok()) co_return;
      AgentBridge bridge = std::move(*spawned);
      EXPECT_EQ(agent_bridge_kind(bridge), c.kind);
      EXPECT_EQ(agent_session_id(bridge), "sess-1");
      EXPECT_EQ(agent_process_handles(bridge).pid, std::nullopt);
      EXPECT_FALSE(agent_process_exited(bridge));
      EXPECT_TRUE(agent_stderr_tail(bridge) != nullptr);
      Status refused =
          co_await send_approval_decision(bridge, "a1", cloud::ApprovalDecision::Accept);
      EXPECT_FALSE(refused.ok());
      if (!refused.ok()) {
        EXPECT_EQ(refused.error().message(), c.refusal);
      }
      // With no process, interrupt and shutdown have nothing to end: the first succeeds and the
      // second must not log that a grace period ran out.
      EXPECT_TRUE((co_await agent_turn_control(bridge)).ok());
      co_await shutdown_agent(std::move(bridge), 5s);
    }());
    EXPECT_FALSE(logs.contains("did not exit within grace"));
  }
}

// The kinds that run with their approvals bypassed answer none; a decision
// that reaches one anyway is refused with an error and an error line naming
// the kind and what bypasses its approvals, never dropped silently.
TEST(AgentBridge, KindsWithoutApprovalsRefuseADecisionLoudly) {
  struct Case {
    const char* kind;
    // Bridges are default-constructed, without runner or binary, since a refusal needs neither; a
    // factory makes a new one for each case.
    std::function<AgentBridge()> make;
    const char* bypass;
  };
  const Case cases[] = {
      {"cursor_agent", [] { return AgentBridge(cursor_agent::CursorAgentBridge{}); },
       "--force is on"},
      {"openclaw", [] { return AgentBridge(openclaw::OpenClawBridge{}); }, "--approve-all is on"},
      {"muse_code", [] { return AgentBridge(muse_code::MuseCodeBridge{}); }, "--yolo is on"},
  };
  async::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    AgentBridge bridge = c.make();
    // Installed after the bridge is made, so the count of exactly one record below covers the
    // decision alone.
    util::log::CaptureSink sink;
    Status refused =
        run(rt, send_approval_decision(bridge, "ap-7", cloud::ApprovalDecision::Accept));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), std::string(c.kind) +
                                             " bridge received approval ap-7 but approvals are "
                                             "not wired in MVP");
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, util::log::Level::kError);
    EXPECT_EQ(records[0].target, "korvel::" + std::string(c.kind) + "::bridge");
    EXPECT_EQ(records[0].field("approval_id"), "ap-7");
    EXPECT_EQ(records[0].message, std::string(c.kind) +
                                      " bridge received an approval decision but approvals are "
                                      "not wired (" +
                                      c.bypass + "); refusing to silently drop it");
  }
}

// Each kind's agent is a child of ours with a child of its own (which holds
// the agent's output open): after a turn and the bridge's end, neither is
// left running.
TEST(AgentBridge, NoProcessOfAnAgentOutlivesItsBridge) {
  // The three fakes must outlive the cases, whose callbacks capture them by reference. Each script
  // starts its grandchild before it reports the turn done, so the child is already there when the
  // loop sees Completed.
  korvel::testing::FakeStreamJson claude(FAKE_STREAM_JSON, "claude");
  claude.script(R"(read_line
grandchild 600000
emit {"type":"system","subtype":"init","session_id":"s-1","model":"m"}
emit {"type":"result","subtype":"success","result":"done"}
read_line
)");
  FakeCodex codex(R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
grandchild 600000
emit {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"t1"}}}
emit {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"completed","error":null}}}
)");
  korvel::testing::FakeAcpAgent grok(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
expect session/prompt P
grandchild 600000
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
drain
)");
  struct Case {
    const char* kind;
    config::RunnerConfig runner;
    std::filesystem::path workspace;
    // Returns the child's pid from the fake's record, or 0 when none was recorded.
    std::function<long()> grandchild;
  };
  std::vector<Case> cases;
  {
    auto runner = runner_of(config::AgentKind::ClaudeCode);
    runner.claude_code.binary = util::path_to_utf8(claude.program());
    cases.push_back({"claude_code", runner, claude.dir(), [&] {
                       auto r = claude.record_with("grandchild");
                       return r.is_null() ? 0L : r.at("grandchild").get<long>();
                     }});
  }
  {
    auto runner = runner_of(config::AgentKind::Codex);
    runner.codex.binary = util::path_to_utf8(codex.program);
    cases.push_back({"codex", runner, codex.dir / "work", [&] {
                       std::ifstream in(codex.dir / "record");
                       for (std::string line; std::getline(in, line);) {
                         auto j = nlohmann::json::parse(line);
                         if (j.contains("grandchild")) return j["grandchild"].get<long>();
                       }
                       return 0L;
                     }});
  }
  {
    auto runner = runner_of(config::AgentKind::Grok);
    runner.grok.binary = util::path_to_utf8(grok.program());
    cases.push_back({"grok", runner, grok.workspace(), [&] { return grok.grandchild(); }});
  }
  async::Runtime rt(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::optional<std::uint32_t> agent_pid;
    std::vector<std::string> kinds;
    run(rt, [&]() -> asio::awaitable<void> {
      auto spawned = co_await spawn_agent_process(std::nullopt, c.runner, c.workspace, {});
      EXPECT_TRUE(spawned.ok()) << spawned.error().full();
      if (!spawned.ok()) co_return;
      AgentBridge bridge = std::move(*spawned);
      // Saved outside the coroutine, because the bridge is gone by the time the pid is checked.
      agent_pid = agent_process_handles(bridge).pid;
      AgentTurn turn{"go", std::nullopt, util::Uuid::new_v4()};
      auto cursor = co_await start_agent_turn(bridge, turn, c.workspace);
      EXPECT_TRUE(cursor.ok()) << cursor.error().full();
      // A failed turn start doesn't return early here: the process is already running and must
      // still reach shutdown_agent.
      if (cursor.ok()) {
        bool done = false;
        while (!done) {
          auto batch = co_await next_agent_event(bridge, *cursor);
          if (!batch) break;
          for (const auto& ev : *batch) {
            kinds.push_back(agent_event_kind(ev));
            done = done || std::holds_alternative<Completed>(ev);
          }
        }
      }
      // Both run while the bridge does.
      const long grandchild = c.grandchild();
      // Checked before shutdown, since a process that never ran would pass the later check as
      // well.
      EXPECT_TRUE(agent_pid && korvel::testing::process_runs(static_cast<pid_t>(*agent_pid)));
      // Zero means no child, so it's ruled out before being used as a pid.
      EXPECT_TRUE(grandchild != 0 && korvel::testing::process_runs(static_cast<pid_t>(grandchild)));
      co_await shutdown_agent(std::move(bridge), 5s);
    }());
    // back() on an empty vector is undefined, hence the fatal check first.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "run/completed");
    ASSERT_TRUE(agent_pid.has_value());
    const long grandchild = c.grandchild();
    ASSERT_NE(grandchild, 0) << "the agent started no child";
    // What was killed may still be on its way out: waited for, within a bound.
    auto gone = [](long pid) {
      // At most 5000 waits of 2 ms, so at least 10 s pass before a process counts as left over.
      // The final query decides, whether the loop ended by exit or by the bound.
      for (int i = 0; i < 5000 && korvel::testing::process_runs(static_cast<pid_t>(pid)); ++i) {
        std::this_thread::sleep_for(2ms);
      }
      return !korvel::testing::process_runs(static_cast<pid_t>(pid));
    };
    EXPECT_TRUE(gone(static_cast<long>(*agent_pid))) << "the agent still runs";
    EXPECT_TRUE(gone(grandchild)) << "the agent's child still runs";
  }
}

}  // namespace agent_bridge_t
}  // namespace
}  // namespace korvel::agent
