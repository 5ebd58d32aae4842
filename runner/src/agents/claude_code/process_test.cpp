// The Claude Code adapter against the scripted stream-JSON fake: whole turns,
// failures, crashes, stalls, interrupts and shutdowns.
#include "agents/claude_code/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/kill_words.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::claude_code {
namespace {
namespace process_t {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;

const util::Uuid kRun = *util::Uuid::parse("0b7e8c1d-2f3a-4b5c-8d9e-a1b2c3d4e5f6");

agent::AgentTurn turn_of(std::string prompt) { return {std::move(prompt), std::nullopt, kRun}; }

std::string method_of(const agent::AgentEvent& e) {
  if (const auto* r = std::get_if<agent::RawEvent>(&e)) return r->method;
  if (std::holds_alternative<agent::Completed>(e)) return "<completed>";
  if (std::holds_alternative<agent::Failed>(e)) return "<failed>";
  return "<other>";
}

// Every event of the turn, until the agent's output ends or (with
// `stop_at_end`) the turn's last event.
awaitable<std::vector<agent::AgentEvent>> events_of(ClaudeBridge& bridge, ClaudeTurn& turn,
                                                    bool stop_at_end = false) {
  std::vector<agent::AgentEvent> out;
  while (auto batch = co_await next_claude_code_event(bridge, turn)) {
    for (auto& e : *batch) out.push_back(std::move(e));
    if (stop_at_end && turn.finished) break;
  }
  co_return out;
}

std::vector<std::string> methods(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(method_of(e));
  return out;
}

awaitable<std::optional<agent::ExitSnapshot>> exit_of(ClaudeBridge& bridge) {
  std::function<bool(const std::optional<agent::ExitSnapshot>&)> present =
      [](const std::optional<agent::ExitSnapshot>& v) { return v.has_value(); };
  auto v = co_await bridge.process.exit.wait_for(std::move(present));
  co_return v ? *v : std::nullopt;
}

class ClaudeProcess : public ::testing::Test {
 protected:
  testing::FakeStreamJson fake{FAKE_STREAM_JSON, "claude"};
  testing::TempDir workspace;
  async::Runtime rt{2};

  ClaudeSpawn spawn_args() const {
    ClaudeSpawn s;
    s.binary = fake.program();
    s.workspace = workspace.path();
    return s;
  }

  Result<ClaudeBridge> spawn(const ClaudeSpawn& s) {
    return spawn_claude_code(s, rt.get_executor());
  }
};

TEST_F(ClaudeProcess, TwoTurnsOnOneProcessThenAGracefulShutdown) {
  fake.script(R"(read_line
stderr warming up
emit {"type":"system","subtype":"hook_started","hook":"pre"}
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}}

emit   {"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}}
emit progress: thinking
emit {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}}
emit {"type":"result","subtype":"success","result":"Hello","total_cost_usd":0.5,"usage":{"input_tokens":1}}
read_line
emit {"type":"system","subtype":"init","session_id":"ignored"}
emit {"type":"assistant","message":{"content":[]}}
emit {"type":"result","subtype":"error_max_turns","is_error":true}
read_line
)");
  ClaudeSpawn s = spawn_args();
  s.model = "sonnet";
  s.resume_session_id = "old-session";
  s.env.config_dir = workspace.path() / "cfg";
  auto bridge = spawn(s);
  ASSERT_TRUE(bridge.ok()) << bridge.error().full();
  util::log::CaptureSink sink;

  struct Seen {
    Result<ClaudeTurn> first, second;
    std::vector<agent::AgentEvent> first_events, second_events;
  } seen;
  rt.block_on([&]() -> awaitable<void> {
    seen.first = co_await start_claude_code_bridge(*bridge, turn_of("hello there"));
    if (!seen.first.ok()) co_return;
    seen.first_events = co_await events_of(*bridge, *seen.first, true);
    seen.second = co_await start_claude_code_bridge(*bridge, turn_of("and \"again\""));
    if (!seen.second.ok()) co_return;
    seen.second_events = co_await events_of(*bridge, *seen.second, true);
    co_await shutdown_claude_code(*bridge, 5s);
  }());

  ASSERT_TRUE(seen.first.ok()) << seen.first.error().full();
  EXPECT_EQ(seen.first->session_id, "sess-1");
  EXPECT_EQ(seen.first->model, "opus");
  EXPECT_EQ(seen.first->run_id, kRun);
  EXPECT_EQ(current_session_id(*bridge), "sess-1");
  EXPECT_EQ(methods(seen.first_events),
            (std::vector<std::string>{"system/hook_started", "stream_event/content_block_delta",
                                      "assistant/message", "user/toolResult", "<completed>"}));
  EXPECT_EQ(std::get<agent::RawEvent>(seen.first_events[0]).params,
            json::parse(R"({"type":"system","hook":"pre"})"));
  const json& done = std::get<agent::Completed>(seen.first_events.back()).payload;
  EXPECT_EQ(done.at("result"), "Hello");
  EXPECT_EQ(done.at("total_cost_usd"), 0.5);

  ASSERT_TRUE(seen.second.ok()) << seen.second.error().full();
  EXPECT_EQ(seen.second->session_id, "sess-1");
  EXPECT_EQ(methods(seen.second_events),
            (std::vector<std::string>{"assistant/message", "<failed>"}));
  EXPECT_EQ(seen.second_events.back(),
            agent::AgentEvent(agent::Failed{"claude result subtype: error_max_turns",
                                            cloud::FailureReason::MaxTurns}));

  EXPECT_EQ(fake.argv(), (std::vector<std::string>{
                             "--print", "--verbose", "--input-format", "stream-json",
                             "--output-format", "stream-json", "--include-partial-messages",
                             "--permission-mode", "default", "--permission-prompt-tool", "stdio",
                             "--settings", R"({"permissions":{"ask":["Bash"]}})", "--model",
                             "sonnet", "--resume", "old-session"}));
  // Shutdown closes stdin and sends SIGTERM at once, so whether the fake saw
  // the end of its input first is left open.
  auto stdin_lines = fake.stdin_lines();
  if (!stdin_lines.empty() && stdin_lines.back() == "<eof>") stdin_lines.pop_back();
  EXPECT_EQ(stdin_lines,
            (std::vector<std::string>{
                R"({"type":"user","message":{"role":"user","content":"hello there"}})",
                R"({"type":"user","message":{"role":"user","content":"and \"again\""}})"}));
  EXPECT_EQ(std::filesystem::path(fake.cwd()), std::filesystem::canonical(workspace.path()));
  auto env = fake.env();
  EXPECT_EQ(env["KORVEL_CONFIG_DIR"], (workspace.path() / "cfg").string());
  EXPECT_EQ(env["KORVEL_AGENT_CONFIG_DIR"], (workspace.path() / "cfg").string());

  EXPECT_TRUE(sink.contains("claude emitted unparsable stream-json ("));
  EXPECT_TRUE(sink.contains("): progress: thinking"));
  EXPECT_TRUE(sink.contains("claude exited gracefully"));
  EXPECT_FALSE(sink.contains("did not exit within grace"));
  EXPECT_TRUE(bridge->process.exit.borrow().has_value());
  bool tail_has_line = rt.block_on([&]() -> awaitable<bool> {
    auto tail = co_await bridge->process.stderr_tail->lock();
    co_return !tail->lines.empty() && tail->lines.back() == "warming up";
  }());
  EXPECT_TRUE(tail_has_line);
}

TEST_F(ClaudeProcess, InitWithoutSessionIdUsesTheRunIdAndKeepsTheSpawnModel) {
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":5}
emit {"type":"system","subtype":"init","model":""}
emit {"type":"result","subtype":"success"}
read_line
)");
  ClaudeSpawn s = spawn_args();
  s.model = "";
  auto bridge = spawn(s);
  ASSERT_TRUE(bridge.ok());
  Result<ClaudeTurn> turn;
  std::vector<agent::AgentEvent> events;
  rt.block_on([&]() -> awaitable<void> {
    turn = co_await start_claude_code_bridge(*bridge, turn_of("x"));
    if (turn.ok()) events = co_await events_of(*bridge, *turn, true);
    co_await shutdown_claude_code(*bridge, 5s);
  }());
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  EXPECT_EQ(turn->session_id, "claude-0b7e8c1d-2f3a-4b5c-8d9e-a1b2c3d4e5f6");
  EXPECT_EQ(turn->model, "");
  // The init frame with a numeric session id did not decode: it waited in
  // the backlog and maps to "unknown".
  EXPECT_EQ(methods(events), (std::vector<std::string>{"unknown", "<completed>"}));
  // An empty model is still passed; no resume id.
  auto argv = fake.argv();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--model");
  EXPECT_EQ(argv.back(), "");
}

TEST_F(ClaudeProcess, StartFailures) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
    std::size_t backlog;
  };
  const Case cases[] = {
      {"exits before init", "read_line\nstderr boom\nexit 3\n",
       "claude stdout closed before emitting system/init", 0},
      {"stalls after other frames",
       "read_line\nemit {\"type\":\"assistant\",\"message\":1}\n"
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":5}\nhang\n",
       "timed out waiting for claude system/init", 2},
      {"only non-JSON then silence", "read_line\nemit hello\nhang\n",
       "timed out waiting for claude system/init", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 30 s of agent silence pass in 6 s; a fake that exits is waited for on
    // the real clock, however slowly a sanitizer or a loaded machine starts it.
    const bool stalls = std::string_view(c.error).starts_with("timed out");
    std::optional<async::ScaledClock> clock;
    std::optional<async::ScopedClock> use;
    if (stalls) use.emplace(clock.emplace(5));
    testing::FakeStreamJson one(FAKE_STREAM_JSON, "claude");
    one.script(c.script);
    ClaudeSpawn s = spawn_args();
    s.binary = one.program();
    auto bridge = spawn(s);
    ASSERT_TRUE(bridge.ok());
    Result<ClaudeTurn> turn = rt.block_on([&]() -> awaitable<Result<ClaudeTurn>> {
      auto r = co_await start_claude_code_bridge(*bridge, turn_of("x"));
      co_await shutdown_claude_code(*bridge, 5s);
      co_return r;
    }());
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().message(), c.error);
    EXPECT_EQ(bridge->backlog.size(), c.backlog);
    EXPECT_FALSE(bridge->init_seen);
  }
}

TEST_F(ClaudeProcess, CrashEndsTheEventsWithoutAResult) {
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"s"}
emit {"type":"assistant","message":{"content":[]}}
exit 7
)");
  auto bridge = spawn(spawn_args());
  ASSERT_TRUE(bridge.ok());
  std::vector<agent::AgentEvent> events;
  std::optional<agent::ExitSnapshot> exit;
  rt.block_on([&]() -> awaitable<void> {
    auto turn = co_await start_claude_code_bridge(*bridge, turn_of("x"));
    if (!turn.ok()) co_return;
    events = co_await events_of(*bridge, *turn);
    exit = co_await exit_of(*bridge);
  }());
  EXPECT_EQ(methods(events), (std::vector<std::string>{"assistant/message"}));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status_code, 7);
}

TEST_F(ClaudeProcess, InvalidUtf8CostsOnlyItsLine) {
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"s"}
emit {"type":"assistant","message":1}
emit_bytes 7b22ff227d
emit {"type":"assistant","message":2}
emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s"}
hang
)");
  auto bridge = spawn(spawn_args());
  ASSERT_TRUE(bridge.ok());
  util::log::CaptureSink sink;
  std::vector<agent::AgentEvent> events;
  rt.block_on([&]() -> awaitable<void> {
    auto turn = co_await start_claude_code_bridge(*bridge, turn_of("x"));
    if (!turn.ok()) co_return;
    events = co_await events_of(*bridge, *turn, true);
    co_await shutdown_claude_code(*bridge, 5s);
  }());
  // The turn reads on past the bad line to its result.
  std::vector<std::string> seen = methods(events);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "assistant/message");
  EXPECT_EQ(seen[1], "assistant/message");
  EXPECT_TRUE(
      sink.contains("claude emitted unparsable stream-json (invalid UTF-8 at byte 2 of 5)"));
}

TEST_F(ClaudeProcess, InterruptKillsTheWholeGroupAndThenFailsOnceTheProcessIsGone) {
  // The grandchild keeps stdout open: only killing the group ends the output.
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"s"}
grandchild 60000
emit {"type":"assistant","message":1}
hang
)");
  auto bridge = spawn(spawn_args());
  ASSERT_TRUE(bridge.ok());
  Status first, second;
  std::vector<agent::AgentEvent> before, after;
  std::optional<agent::ExitSnapshot> exit;
  rt.block_on([&]() -> awaitable<void> {
    auto turn = co_await start_claude_code_bridge(*bridge, turn_of("x"));
    if (!turn.ok()) co_return;
    if (auto batch = co_await next_claude_code_event(*bridge, *turn)) before = *batch;
    first = co_await claude_code_turn_control(*bridge);
    after = co_await events_of(*bridge, *turn);
    exit = co_await exit_of(*bridge);
    // The wait task has ended once the exit is published; give it the moment
    // it needs to drop its end of the kill channel.
    while (!bridge->process.kill_requests.is_closed()) co_await async::sleep_for(1ms);
    second = co_await claude_code_turn_control(*bridge);
  }());
  EXPECT_EQ(methods(before), (std::vector<std::string>{"assistant/message"}));
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(after.empty());
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(exit->status_code, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to send kill request to claude wait task");
}

TEST_F(ClaudeProcess, ShutdownOfAnAgentThatIgnoresItsEndKillsAfterTheGrace) {
  fake.script(R"(ignore_sigterm
ignore_eof
read_line
emit {"type":"system","subtype":"init","session_id":"s"}
read_line
hang
)");
  auto bridge = spawn(spawn_args());
  ASSERT_TRUE(bridge.ok());
  util::log::CaptureSink sink;
  Result<ClaudeTurn> turn;
  {
    async::ScaledClock clock(50);  // the 5 s grace takes 100 ms
    async::ScopedClock use(clock);
    rt.block_on([&]() -> awaitable<void> {
      turn = co_await start_claude_code_bridge(*bridge, turn_of("x"));
      co_await shutdown_claude_code(*bridge, 5s);
    }());
  }
  ASSERT_TRUE(turn.ok());
  EXPECT_TRUE(sink.contains("claude did not exit within grace; " + testing::kKillSending));
  EXPECT_FALSE(sink.contains("claude exited gracefully"));
  EXPECT_TRUE(bridge->process.exit.borrow().has_value());
  auto stdin_lines = fake.stdin_lines();
  ASSERT_FALSE(stdin_lines.empty());
  EXPECT_EQ(stdin_lines.back(), "<eof>");
  Result<ClaudeTurn> after = rt.block_on(start_claude_code_bridge(*bridge, turn_of("y")));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "claude stdin already closed");
}

TEST_F(ClaudeProcess, SpawnOfAMissingProgramFails) {
  ClaudeSpawn s = spawn_args();
  s.binary = workspace.path() / "no-such-claude";
  auto bridge = spawn(s);
  ASSERT_FALSE(bridge.ok());
  EXPECT_EQ(bridge.error().message(), "spawning claude subprocess");
}

// Claude Code 2.1.347's tool requests as it sent them (a mock model asked for
// the shell tool; --permission-mode default, --permission-prompt-tool stdio).
constexpr const char* kRealGitPushRequest =
    R"({"type":"control_request","request_id":"e5669a30-5e13-4f33-b527-cfde43534e74","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash","input":{"command":"git push origin HEAD:refs/heads/x","description":"run it"},"description":"run it","decision_reason_type":"rule","decision_reason_rule_source":"flagSettings","server_policy_ask_only":false,"tool_use_id":"toolu_msg_1797476285117358331"}})";
constexpr const char* kRealSudoRequest =
    R"({"type":"control_request","request_id":"11ac6aaa-f4c7-4044-8e38-9d792f6dd75d","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash","input":{"command":"sudo touch sudo.txt","description":"run it"},"description":"run it","decision_reason_type":"rule","decision_reason_rule_source":"flagSettings","server_policy_ask_only":false,"tool_use_id":"toolu_msg_1797476295772545978"}})";

TEST_F(ClaudeProcess, ToolRequestsBecomeApprovalRequestsAnsweredOverStdin) {
  fake.script(std::string(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit )") + kRealGitPushRequest +
              R"(
read_line
emit )" + kRealSudoRequest +
              R"(
read_line
emit {"type":"control_request","request_id":"r-3","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/w/notes.md","content":"x"},"command":"ls"}}
read_line
emit {"type":"result","subtype":"success","result":"done"}
read_line
)");
  ClaudeSpawn s = spawn_args();
  auto bridge = spawn(s);
  ASSERT_TRUE(bridge.ok()) << bridge.error().full();

  const cloud::ApprovalDecision decisions[] = {cloud::ApprovalDecision::Decline,
                                               cloud::ApprovalDecision::Accept,
                                               cloud::ApprovalDecision::AcceptForSession};
  std::vector<agent::ApprovalRequestEvent> asked;
  std::vector<Status> answered;
  Status unknown = ok_status();
  rt.block_on([&]() -> awaitable<void> {
    auto t = co_await start_claude_code_bridge(*bridge, turn_of("go"));
    if (!t.ok()) co_return;
    while (auto batch = co_await next_claude_code_event(*bridge, *t)) {
      for (auto& e : *batch) {
        if (auto* a = std::get_if<agent::ApprovalRequestEvent>(&e)) {
          asked.push_back(*a);
          const cloud::ApprovalDecision decision = decisions[(asked.size() - 1) % 3];
          Status sent =
              co_await send_claude_code_approval_decision(*bridge, a->approval_id, decision);
          answered.push_back(std::move(sent));
        }
      }
      if (t->finished) break;
    }
    Status repeated = co_await send_claude_code_approval_decision(
        *bridge, "e5669a30-5e13-4f33-b527-cfde43534e74", cloud::ApprovalDecision::Accept);
    unknown = std::move(repeated);
    co_await shutdown_claude_code(*bridge, 5s);
  }());

  ASSERT_EQ(asked.size(), 3u);
  for (const Status& a : answered) EXPECT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(asked[0].approval_id, "e5669a30-5e13-4f33-b527-cfde43534e74");
  EXPECT_EQ(asked[0].kind, cloud::ApprovalKind::CommandExecution);
  EXPECT_EQ(asked[0].params.at("command"), "git push origin HEAD:refs/heads/x");
  EXPECT_EQ(asked[0].params.at("tool_name"), "Bash");
  EXPECT_EQ(asked[0].reason, "run it");
  EXPECT_EQ(asked[1].params.at("command"), "sudo touch sudo.txt");
  // A write is a file change of its one path; the "command" beside its input
  // is the agent's claim, not what runs, and is dropped.
  EXPECT_EQ(asked[2].kind, cloud::ApprovalKind::FileChange);
  EXPECT_EQ(asked[2].params.at("path"), "/w/notes.md");
  EXPECT_FALSE(asked[2].params.contains("command"));
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "claude_code has no pending approval request e5669a30-5e13-4f33-b527-cfde43534e74");

  auto lines = fake.stdin_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            R"({"type":"control_response","response":{"subtype":"success","request_id":)"
            R"("e5669a30-5e13-4f33-b527-cfde43534e74","response":{"behavior":"deny","message":)"
            R"("The runner declined this tool call."}}})");
  EXPECT_EQ(lines[2],
            R"({"type":"control_response","response":{"subtype":"success","request_id":)"
            R"("11ac6aaa-f4c7-4044-8e38-9d792f6dd75d","response":{"behavior":"allow",)"
            R"("updatedInput":{"command":"sudo touch sudo.txt","description":"run it"}}}})");
  EXPECT_EQ(json::parse(lines[3])["response"]["response"]["behavior"], "allow");

  auto argv = fake.argv();
  auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
  ASSERT_NE(mode, argv.end());
  EXPECT_EQ(*(mode + 1), "default");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--permission-prompt-tool"), argv.end());
}

// Claude Code's shell keeps its folder between commands: each Bash request
// names the folder the commands let through so far have left it in, and
// null once one of them moved it where the bridge cannot follow; a declined
// "cd" moves nothing.
TEST_F(ClaudeProcess, BashRequestsNameTheFolderTheShellIsIn) {
  auto bash = [](const char* id, const char* command) {
    return std::string(R"(emit {"type":"control_request","request_id":")") + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":)" +
           json(command).dump() + "}}}\nread_line\n";
  };
  fake.script(std::string(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
)") + bash("r-1", "cd bareish") + bash("r-2", "git status") + bash("r-3", "cd /elsewhere") +
              bash("r-4", "git status") + bash("r-5", "cd \"$D\"") + bash("r-6", "git status") +
              R"(emit {"type":"control_request","request_id":"r-7","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/w/x","content":"x"}}}
read_line
emit {"type":"result","subtype":"success","result":"done"}
read_line
)");
  auto bridge = spawn(spawn_args());
  ASSERT_TRUE(bridge.ok()) << bridge.error().full();
  // r-3 is declined: the shell stays in bareish.
  const std::map<std::string, cloud::ApprovalDecision> decisions = {
      {"r-3", cloud::ApprovalDecision::Decline}};
  std::vector<agent::ApprovalRequestEvent> asked;
  rt.block_on([&]() -> awaitable<void> {
    auto t = co_await start_claude_code_bridge(*bridge, turn_of("go"));
    if (!t.ok()) co_return;
    while (auto batch = co_await next_claude_code_event(*bridge, *t)) {
      for (auto& e : *batch) {
        if (auto* a = std::get_if<agent::ApprovalRequestEvent>(&e)) {
          asked.push_back(*a);
          auto d = decisions.find(a->approval_id);
          (void)co_await send_claude_code_approval_decision(
              *bridge, a->approval_id,
              d == decisions.end() ? cloud::ApprovalDecision::Accept : d->second);
        }
      }
      if (t->finished) break;
    }
    co_await shutdown_claude_code(*bridge, 5s);
  }());
  ASSERT_EQ(asked.size(), 7u);
  const json start = util::path_to_utf8(workspace.path());
  const json bareish = util::path_to_utf8(workspace.path() / "bareish");
  const json expected[] = {start, bareish, bareish, bareish, bareish, nullptr};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(asked[i].params.value("cwd", json("absent")), expected[i])
        << asked[i].params.value("command", "");
  }
  EXPECT_FALSE(asked[6].params.contains("cwd"));
}

}  // namespace process_t
}  // namespace
}  // namespace korvel::claude_code
