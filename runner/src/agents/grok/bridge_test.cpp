// The Grok bridge driven against the scripted fake ACP agent.
#include "agents/grok/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "agents/core/acp_bridge_test_support.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/support/kill_words.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::grok {
namespace {
namespace bridge_t {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agent::AgentEvent;
using agent::Completed;
using agent::Failed;
using agent::RawEvent;
namespace asio = boost::asio;

// The fake replaces $ID with the id of the request it has just taken, so these answers match
// whatever number the bridge's counter gave.
constexpr const char* kHandshake = R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
)";

// Events of one turn until it completes or fails, or the stream ends.
asio::awaitable<agent::test::TurnOutcome> drive_turn(GrokBridge& bridge, GrokTurn& turn) {
  // Reading stops as soon as the turn is marked finished. Frames behind the final response stay in
  // the queue and are mapped for the next turn that reads the bridge.
  return agent::test::turn_outcome([&] { return next_grok_event(bridge, turn); },
                                   [&] { return turn.finished; });
}

// Waits on the exit cell, so a test can check how the process ended and not only that its output
// closed.
asio::awaitable<agent::ExitSnapshot> exit_of(GrokBridge& bridge) {
  return agent::test::exit_snapshot(bridge.process.exit);
}

// Starts real child processes that run a fake's script, while the base class supplies the runtime,
// a clock moved by hand and the turn builder. spawn and start wrap the two steps that the tests
// share.
class GrokBridgeTest : public agent::test::AcpBridgeTest {
 protected:
  // FullTurnsOverOneProcess reads this marker back from the child's environment, which shows that
  // the variable is passed on.
  static void SetUpTestSuite() { set_marker("grok-marker"); }

  GrokBridge spawn(const testing::FakeAcpAgent& fake, std::optional<std::string> model = {},
                   std::optional<std::string> starting_session = {},
                   bool answers_permissions_itself = true) {
    config::GrokSection section;
    section.binary = fake.program().string();
    // Differs from the models the tests pass, so a default used by mistake would show up.
    section.model_default = "grok-default";
    auto b = spawn_grok_bridge(section, model, fake.workspace(), starting_session,
                               agent::new_shared_stderr_tail(), rt.get_executor(),
                               answers_permissions_itself);
    // Throws because the ASSERT macros return without a value and so cannot be used in a function
    // that returns a bridge.
    if (!b.ok()) throw std::runtime_error(b.error().full());
    return std::move(*b);
  }

  Result<GrokTurn> start(GrokBridge& bridge, const std::string& ws, const agent::AgentTurn& t) {
    // The lambda is a temporary that the coroutine refers to. It lives until the end of the full
    // expression, and run has finished the coroutine by then.
    return run([&]() -> asio::awaitable<Result<GrokTurn>> {
      co_return co_await start_grok_bridge(bridge, ws, t);
    }());
  }
};

TEST_F(GrokBridgeTest, FullTurnsOverOneProcess) {
  // The bridge's requests take ids 1 to 4: initialize, session/new and two prompts. While
  // session/new waits for id 2, the script sends an update, a stray response with id 99 and a
  // permission request with id 5, so each way of handling an unrelated frame is used before the
  // answer arrives.
  testing::FakeAcpAgent fake(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1}}
expect session/new
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"available_commands_update"}}}
out {"jsonrpc":"2.0","id":99,"result":{"note":"stray"}}
out {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"options":[{"kind":"allow_once","optionId":"once"}]}}
expect reply
out {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}
expect session/prompt P
out not json at all
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}
out {"jsonrpc":"2.0","id":"perm-2","method":"session/request_permission","params":{"options":[{"kind":"allow_once","optionId":"once"},{"kind":"allow_always","optionId":"always"}]}}
expect reply
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
out {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"late"}}}
expect session/prompt P
out {"jsonrpc":"2.0","id":$P,"error":{"code":-32603,"message":"model overloaded"}}
drain
)");
  // Installed before the process starts, so that the warning about the non-JSON line is captured.
  util::log::CaptureSink logs;
  GrokBridge bridge = spawn(fake, std::string("grok-4"));
  const std::string ws = fake.workspace().string();

  // The turn's empty model must not clear the one given at spawn, so "grok-4" is still expected
  // below.
  const agent::AgentTurn first_turn = turn("fix the bug", std::string(""));
  auto first = start(bridge, ws, first_turn);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->session_id, "s-1");
  EXPECT_EQ(first->model, "grok-4");
  EXPECT_EQ(first->run_id, run_id);
  EXPECT_EQ(bridge.session_id, "s-1");

  auto outcome = run(drive_turn(bridge, *first));
  EXPECT_FALSE(outcome.stream_ended);
  // The five are the early update, the stray response, the message chunk, the request "perm-2" and
  // the completion. The line that is not JSON produces no event.
  ASSERT_EQ(outcome.events.size(), 5u);
  // What arrived during session/new comes first; the permission request of
  // the handshake was answered and yields nothing.
  EXPECT_EQ(outcome.events[0],
            AgentEvent(RawEvent{"session/update/available_commands_update",
                                Json::parse(R"({"sessionId":"s-1","update":{"sessionUpdate":)"
                                            R"("available_commands_update"}})")}));
  // A result that answers no awaited request is not lost: it passes through the backlog and comes
  // out as a raw "response" event.
  EXPECT_EQ(outcome.events[1],
            AgentEvent(RawEvent{"response", Json::parse(R"({"note":"stray"})")}));
  EXPECT_EQ(std::get<RawEvent>(outcome.events[2]).method, "session/update/agent_message_chunk");
  const auto& permission = std::get<RawEvent>(outcome.events[3]);
  EXPECT_EQ(permission.method, "session/request_permission");
  EXPECT_EQ(permission.params["id"], "perm-2");
  const auto& done = std::get<Completed>(outcome.events[4]).payload;
  EXPECT_EQ(done["conclusion"], "end_turn");
  EXPECT_EQ(done["stop_reason"], "end_turn");
  // Still five, although the script also writes a late update right after the response: drive_turn
  // stopped at the completion and left that frame unread.
  EXPECT_EQ(first->frames_mapped, 5u);

  // A later turn of the same session sends only the prompt; the late update
  // of the first turn is mapped for it.
  const agent::AgentTurn second_turn = turn("and now?", std::string("grok-5"));
  auto second = start(bridge, ws, second_turn);
  ASSERT_TRUE(second.ok()) << second.error().full();
  // The session already exists, so the new model shows in the turn but in no line written to grok;
  // the stdin check below confirms it.
  EXPECT_EQ(second->model, "grok-5");
  auto failure = run(drive_turn(bridge, *second));
  ASSERT_EQ(failure.events.size(), 2u);
  EXPECT_EQ(std::get<RawEvent>(failure.events[0]).method, "session/update/late");
  // An error in answer to the prompt ends the turn as a Failed event that carries the bare
  // message. It is not an error of start_grok_bridge, which returned before the answer came.
  EXPECT_EQ(failure.events[1],
            AgentEvent(Failed{std::string("model overloaded"), cloud::FailureReason::AgentCrash}));

  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_grok(bridge, 5s);
    co_return true;
  }());
  EXPECT_TRUE(logs.contains("grok exited gracefully"));
  EXPECT_TRUE(logs.contains("grok emitted non-JSON line ("));
  EXPECT_TRUE(logs.contains("): not json at all"));

  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"agent", "stdio"}));
  EXPECT_EQ(fake.cwd(), ws);
  auto env = fake.env();
  EXPECT_EQ(env["KORVEL_ACP_TEST_MARKER"], "grok-marker");
  EXPECT_EQ(env["PATH"], ::getenv("PATH"));
  // The child's environment must not contain the gateway token, even though PATH and the marker
  // are passed on.
  EXPECT_EQ(env.count("KORVEL_GATEWAY_TOKEN"), 0u);
  // Compares whole lines, so member order counts too. The reply to id 5 stands between session/new
  // and the first prompt, which proves that it was sent during the handshake. For "perm-2" the
  // option "always" is chosen although "once" is listed first.
  EXPECT_EQ(
      fake.stdin_lines(),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
          R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}},)"
          R"("clientInfo":{"name":"korvel","version":"0.1.23-rc.7"}}})",
          R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":)" + Json(ws).dump() +
              R"(,"mcpServers":[],"model":"grok-4"}})",
          R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":"once"}}})",
          R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s-1",)"
          R"("prompt":[{"type":"text","text":"fix the bug"}]}})",
          R"({"jsonrpc":"2.0","id":"perm-2","result":{"outcome":{"outcome":"selected",)"
          R"("optionId":"always"}}})",
          R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"s-1",)"
          R"("prompt":[{"type":"text","text":"and now?"}]}})",
      }));
}

TEST_F(GrokBridgeTest, HandshakeFailuresCarryTheirContext) {
  // The chain lists the outermost context first and the cause last. The cases cover an early exit,
  // an error with a message, an error that is no object, and a result whose session id is not a
  // string.
  struct Case {
    const char* script;
    std::vector<std::string> chain;
  } cases[] = {
      {"expect initialize\nexit 0\n",
       {"grok initialize failed", "grok stdout closed while awaiting response"}},
      {"expect initialize\nout {\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32000,"
       "\"message\":\"not logged in\"}}\ndrain\n",
       {"grok initialize failed", "grok rpc error: not logged in"}},
      {"expect initialize\nout {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\nexpect session/new\n"
       "out {\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":[1]}\ndrain\n",
       {"grok session/new failed", "grok rpc error: [1]"}},
      {"expect initialize\nout {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\nexpect session/new\n"
       "out {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"session_id\":7}}\ndrain\n",
       {"grok session/new returned no sessionId"}},
  };
  for (const auto& c : cases) {
    // Each case needs its own process and bridge, because a script runs once and a bridge
    // remembers its handshake.
    testing::FakeAcpAgent fake(c.script);
    GrokBridge bridge = spawn(fake);
    const std::string ws = fake.workspace().string();
    auto warm = run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
      co_return co_await grok_warm_session(bridge, ws);
    }());
    ASSERT_FALSE(warm.ok()) << c.script;
    // The last case has a single entry: the response itself was valid, so the missing id is
    // reported directly, with no further context.
    EXPECT_EQ(warm.error().chain(), c.chain) << c.script;
    // In the first case the process has already exited by itself, so this also runs a shutdown
    // with nothing left to stop.
    run([&]() -> asio::awaitable<bool> {
      co_await shutdown_grok(bridge, 5s);
      co_return true;
    }());
  }
}

TEST_F(GrokBridgeTest, StartingSessionIdStandsWhenSessionNewNamesNone) {
  // The session/new result is an empty object, so the id given at spawn is the only one available
  // to the prompt.
  testing::FakeAcpAgent fake(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{}}
expect session/prompt
drain
)");
  // An empty model given to the spawn means no model, not the default.
  GrokBridge bridge = spawn(fake, std::string(""), std::string("resumed-1"));
  EXPECT_EQ(bridge.model, std::nullopt);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();
  // The starting id must reach both the returned turn and, as checked below, the prompt that is
  // sent.
  EXPECT_EQ(started->session_id, "resumed-1");
  // The prompt is not awaited; let the fake read it before it is stopped.
  for (int i = 0; i < 4000 && fake.stdin_lines().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_grok(bridge, 5s);
    co_return true;
  }());
  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(Json::parse(lines[1])["params"].contains("model"));
  EXPECT_EQ(Json::parse(lines[2])["params"]["sessionId"], "resumed-1");
}

TEST_F(GrokBridgeTest, PermissionWithoutOptionsIsAnsweredCancelled) {
  // The script waits for a reply before it completes the turn, so a request left unanswered would
  // keep the turn from finishing.
  testing::FakeAcpAgent fake(std::string(kHandshake) + R"(expect session/prompt P
out {"jsonrpc":"2.0","id":11,"method":"session/request_permission","params":{"options":[]}}
expect reply
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
drain
)");
  util::log::CaptureSink logs;
  GrokBridge bridge = spawn(fake);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();
  auto outcome = run(drive_turn(bridge, *started));
  // The request is still reported as an event, followed by the completion; the cancelled outcome
  // does not fail the turn.
  ASSERT_EQ(outcome.events.size(), 2u);
  EXPECT_EQ(std::get<RawEvent>(outcome.events[0]).method, "session/request_permission");
  EXPECT_TRUE(std::holds_alternative<Completed>(outcome.events[1]));
  EXPECT_TRUE(
      logs.contains("grok session/request_permission offered no options; cannot auto-approve"));
  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_grok(bridge, 5s);
    co_return true;
  }());
  auto lines = fake.stdin_lines();
  // Initialize, session/new and the prompt come first, so the permission reply is the fourth line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":11,"result":{"outcome":{"outcome":"cancelled"}}})");
}

// A runner whose policy can deny or ask decides grok's permission requests:
// each follows its event as an approval request, and the decision picks the
// option of its kind. One asked during the handshake waits for the turn.
TEST_F(GrokBridgeTest, PermissionRequestsWaitForTheRunnersDecision) {
  // The first request arrives while session/new is still open, and the script looks for its reply
  // only after the prompt. $S names the id of session/new, which is answered after that request.
  testing::FakeAcpAgent fake(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1}}
expect session/new S
out {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c0","title":"git push","kind":"execute","rawInput":{"command":"git push origin main"}},"options":[{"optionId":"a1","name":"Allow","kind":"allow_once"},{"optionId":"r1","name":"Reject","kind":"reject_once"}]}}
out {"jsonrpc":"2.0","id":$S,"result":{"sessionId":"s-1"}}
expect session/prompt P
expect reply
out {"jsonrpc":"2.0","id":"perm-2","method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c1","kind":"execute","rawInput":{"command":["bash","-lc","ls -la"]}},"options":[{"optionId":"a1","kind":"allow_once"},{"optionId":"aa","kind":"allow_always"},{"optionId":"r1","kind":"reject_once"}]}}
expect reply
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
drain
)");
  GrokBridge bridge = spawn(fake, {}, {}, /*answers_permissions_itself=*/false);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();

  // The first request is declined and the second accepted, so both kinds of option are picked in
  // one turn.
  const cloud::ApprovalDecision decisions[] = {cloud::ApprovalDecision::Decline,
                                               cloud::ApprovalDecision::Accept};
  std::vector<agent::AgentEvent> events;
  std::vector<Status> answered;
  // Starts as a success, so the failure expected below can come only from the repeated decision.
  Status again = ok_status();
  run([&]() -> asio::awaitable<bool> {
    // Decisions are sent from inside the loop because the script holds back its next frame until
    // it has read the reply. Collecting all the events first would never reach the end of the
    // turn.
    while (!started->finished) {
      auto batch = co_await next_grok_event(bridge, *started);
      if (!batch) break;
      for (auto& e : *batch) {
        if (auto* a = std::get_if<agent::ApprovalRequestEvent>(&e)) {
          // The remainder keeps the index within the two decisions, even if more requests came
          // than expected.
          const cloud::ApprovalDecision decision = decisions[answered.size() % 2];
          Status sent = co_await grok_send_approval_decision(bridge, a->approval_id, decision);
          answered.push_back(std::move(sent));
          if (answered.size() == 1) {
            // Repeats the decision for the same id after the first has been sent. The entry is
            // already gone from pending_permissions, so this must be refused without a line being
            // written.
            Status repeated = co_await grok_send_approval_decision(bridge, a->approval_id,
                                                                   cloud::ApprovalDecision::Accept);
            again = std::move(repeated);
          }
        }
        // Moved only now, because the code above still reads the approval id through a pointer
        // into this event.
        events.push_back(std::move(e));
      }
    }
    co_await shutdown_grok(bridge, 5s);
    co_return true;
  }());

  // Each request gives two events, the raw one and then its approval request; with the completion
  // that makes 2 + 2 + 1 = 5.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<RawEvent>(events[0]).method, "session/request_permission");
  const auto& push = std::get<agent::ApprovalRequestEvent>(events[1]);
  EXPECT_EQ(push.kind, cloud::ApprovalKind::CommandExecution);
  EXPECT_EQ(push.params.at("command"), "git push origin main");
  // The reason shown to the user is the title of the tool call.
  EXPECT_EQ(push.reason, "git push");
  const auto& list = std::get<agent::ApprovalRequestEvent>(events[3]);
  // A command given as a list is joined into one shell line, and the argument with a space in it
  // is quoted.
  EXPECT_EQ(list.params.at("command"), "bash -lc 'ls -la'");
  EXPECT_NE(list.approval_id, push.approval_id);
  EXPECT_TRUE(std::holds_alternative<Completed>(events[4]));
  for (const Status& a : answered) EXPECT_TRUE(a.ok()) << a.error().full();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "grok has no pending approval request " + push.approval_id);

  auto lines = fake.stdin_lines();
  // Two handshake lines, the prompt and two replies. A sixth line would mean that the repeated
  // decision had been written as well.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Json::parse(lines[2])["method"], "session/prompt");
  // Declining picks the reject_once option "r1". This reply comes after the prompt, though the
  // request came before it, because the bridge held it back for the turn.
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"r1"}}})");
  // Accepting picks "a1", the allow_once option, and not the broader "aa". Compare the automatic
  // answer, which prefers allow_always.
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":"perm-2","result":{"outcome":{"outcome":"selected","optionId":"a1"}}})");
}

TEST_F(GrokBridgeTest, CrashEndsTheStreamAndLeavesItsStderr) {
  // The agent takes the prompt, writes one line to stderr and dies without answering.
  testing::FakeAcpAgent fake(std::string(kHandshake) + R"(expect session/prompt
err boom: agent crashed
crash
)");
  GrokBridge bridge = spawn(fake);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();
  auto outcome = run(drive_turn(bridge, *started));
  // The bridge makes up no failure event for a crash. The caller sees only the end of the stream
  // and must look at the exit and the stderr tail for the cause.
  EXPECT_TRUE(outcome.stream_ended);
  EXPECT_TRUE(outcome.events.empty());
  auto snap = run(exit_of(bridge));
  agent::test::expect_crashed(snap);
  auto tail = run([&]() -> asio::awaitable<std::deque<std::string>> {
    // Stderr is collected apart from stdout, so its line may arrive after the stream has ended.
    // The loop allows 2000 waits of 5 ms, about ten seconds, and then returns an empty tail, which
    // fails the comparison below instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      {
        // The inner block releases the lock before the sleep, so that the collector can add its
        // line meanwhile.
        auto g = co_await bridge.process.stderr_tail->lock();
        if (!g->lines.empty()) co_return g->lines;
      }
      // Uses the real clock, because the fixture's own clock moves only when a test advances it.
      co_await async::sleep_for(5ms, async::RealClock::instance());
    }
    co_return std::deque<std::string>{};
  }());
  EXPECT_EQ(tail, (std::deque<std::string>{"boom: agent crashed"}));
}

TEST_F(GrokBridgeTest, SilentAgentTimesOutAfterThirtySeconds) {
  // One case for each handshake request: the wait for session/new has its own full thirty seconds,
  // whatever initialize used.
  struct Case {
    const char* script;
    const char* context;
    std::size_t requests;  // written before the silence
  } cases[] = {
      {"expect initialize\nhang\n", "grok initialize failed", 1},
      {"expect initialize\nout {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\nexpect "
       "session/new\nhang\n",
       "grok session/new failed", 2},
  };
  for (const auto& c : cases) {
    testing::FakeAcpAgent fake(c.script);
    GrokBridge bridge = spawn(fake);
    const std::string ws = fake.workspace().string();
    // Named: the coroutine refers to the lambda's captures after this line.
    auto task_body = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
      co_return co_await grok_warm_session(bridge, ws);
    };
    auto task = rt.spawn(task_body());
    // Time moves only once the fake has taken the request it leaves unanswered.
    for (int i = 0; i < 4000 && fake.stdin_lines().size() < c.requests; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // Makes sure that the loop above ended because the requests arrived and not because its
    // attempts ran out.
    ASSERT_EQ(fake.stdin_lines().size(), c.requests);
    // The deadline must be registered with the clock before time moves. Advancing too early would
    // set the deadline from the later time, and the steps below would not reach it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // 29 s must leave the wait running and one more second must end it, which fixes the limit at
    // exactly kResponseTimeout, 30 s.
    clock.advance(29s);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    auto warm = rt.block_on(task.join());
    // Two layers are checked: the task must have run to its end, and the result it returned must
    // be an error.
    ASSERT_TRUE(warm.has_value());
    ASSERT_FALSE(warm->ok());
    EXPECT_EQ(warm->error().chain(),
              (std::vector<std::string>{c.context, "grok response timed out"}));
    // The process still runs: an interrupt ends it.
    EXPECT_FALSE(bridge.process.exit.borrow().has_value());
    // A timeout does not stop the process by itself, so the test ends it here and checks that the
    // kill signal was the cause.
    auto interrupted = run(grok_turn_control(bridge));
    EXPECT_TRUE(interrupted.ok());
    agent::test::expect_terminated(run(exit_of(bridge)), SIGKILL);
  }
}

TEST_F(GrokBridgeTest, InterruptKillsTheWholeGroup) {
  // A grandchild that keeps stdout open would hold the stream open past the
  // test's bound if only the agent itself were killed.
  testing::FakeAcpAgent fake(std::string(kHandshake) + R"(expect session/prompt P
ignore_sigterm
grandchild 120000
out {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk"}}}
hang
)");
  GrokBridge bridge = spawn(fake);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();
  // Waiting for this update makes sure that the grandchild has been started before the interrupt,
  // since the script sends it after that step.
  auto first = run(next_grok_event(bridge, *started));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<RawEvent>((*first)[0]).method, "session/update/agent_thought_chunk");

  EXPECT_TRUE(run(grok_turn_control(bridge)).ok());
  auto rest = run(drive_turn(bridge, *started));
  // The stream can end only when every holder of stdout is gone, so this shows that the grandchild
  // died along with the agent.
  EXPECT_TRUE(rest.stream_ended);
  EXPECT_TRUE(rest.events.empty());
  agent::test::expect_terminated(run(exit_of(bridge)), SIGKILL);

  // Once the wait task has ended, a further interrupt cannot be delivered.
  auto again = run(agent::test::control_until_refused([&] { return grok_turn_control(bridge); }));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "failed to send kill request to grok wait task");
}

TEST_F(GrokBridgeTest, ShutdownKillsAnAgentThatOutlivesTheGrace) {
  // SIGTERM is ignored from the first script line on, and after the handshake the agent hangs, so
  // only a kill can end it.
  testing::FakeAcpAgent fake(std::string("ignore_sigterm\n") + kHandshake + "hang\n");
  util::log::CaptureSink logs;
  GrokBridge bridge = spawn(fake);
  const std::string ws = fake.workspace().string();
  auto warm = run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return co_await grok_warm_session(bridge, ws);
  }());
  ASSERT_TRUE(warm.ok()) << warm.error().full();

  // Named: the coroutine refers to the lambda's captures after this line.
  auto task_body = [&]() -> asio::awaitable<void> { co_await shutdown_grok(bridge, 5s); };
  // Shutdown runs as a separate task because it sleeps on the fixture's clock, which this test has
  // to advance meanwhile.
  auto task = rt.spawn(task_body());
  // A registered sleeper means that shutdown has begun to wait out the grace period.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Closed input and SIGTERM are both ignored by this agent.
  EXPECT_FALSE(bridge.process.exit.borrow().has_value());
  // The warning belongs to the end of the grace period, so it must not appear before the clock has
  // moved.
  EXPECT_FALSE(logs.contains("did not exit within grace"));
  // Exactly the 5 s of grace: the shutdown must then send the kill and finish without any more
  // time passing.
  clock.advance(5s);
  EXPECT_TRUE(rt.block_on(task.join()));
  auto records = logs.records();
  // Searches for the whole message, so that its level and target can be checked on the same
  // record.
  auto warned = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "grok did not exit within grace; " + testing::kKillSending;
  });
  ASSERT_NE(warned, records.end());
  EXPECT_EQ(warned->level, util::log::Level::kWarn);
  EXPECT_EQ(warned->target, "korvel::grok::bridge");
  agent::test::expect_terminated(run(exit_of(bridge)), SIGKILL);
}

TEST_F(GrokBridgeTest, InvalidUtf8OnStdoutCostsOnlyItsLine) {
  // The broken line stands between two valid updates, so the test can see that reading resumes
  // right after it.
  testing::FakeAcpAgent fake(std::string(kHandshake) + R"(expect session/prompt P
out {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"first"}}}
out_hex 7b22726573756c74223a22ff227d0a
out {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"second"}}}
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
drain
)");
  util::log::CaptureSink logs;
  GrokBridge bridge = spawn(fake);
  const std::string ws = fake.workspace().string();
  const agent::AgentTurn t = turn("go");
  auto started = start(bridge, ws, t);
  ASSERT_TRUE(started.ok()) << started.error().full();
  auto outcome = run(drive_turn(bridge, *started));
  EXPECT_FALSE(outcome.stream_ended);
  // Only the first two events and the last are checked, so three is the least that keeps the
  // checks below on separate entries.
  ASSERT_GE(outcome.events.size(), 3u);
  EXPECT_EQ(std::get<RawEvent>(outcome.events[0]).method, "session/update/first");
  EXPECT_EQ(std::get<RawEvent>(outcome.events[1]).method, "session/update/second");
  EXPECT_TRUE(std::holds_alternative<agent::Completed>(outcome.events.back()));
  auto records = logs.records();
  auto warned = std::find_if(records.begin(), records.end(), [](const auto& r) {
    // The offset counts from zero: eleven bytes come before ff, a byte that is never valid in
    // UTF-8.
    return r.message.find("invalid UTF-8 at byte 11 of 14") != std::string::npos;
  });
  ASSERT_NE(warned, records.end());
  // The target shows that the process reader rejects the line, so it does not reach the bridge's
  // frame queue.
  EXPECT_EQ(warned->target, "korvel::grok::process");
  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_grok(bridge, 5s);
    co_return true;
  }());
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::grok
