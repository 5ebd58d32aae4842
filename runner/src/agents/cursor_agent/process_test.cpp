// The Cursor Agent adapter against the scripted stream-JSON fake: one process
// per turn, the session carried over, failures, crashes, stalls, interrupts
// and shutdowns.
#include "agents/cursor_agent/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "testing/fake_agents/fake_stream_json_support.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::cursor_agent {
namespace {
namespace process_t {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;

const util::Uuid kRun = *util::Uuid::parse("c0ffee00-1234-4abc-9def-00000000000a");

agent::AgentTurn turn_of(std::string prompt, std::optional<std::string> model = std::nullopt) {
  return {std::move(prompt), std::move(model), kRun};
}

std::vector<std::string> methods(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<agent::RawEvent>(&e)) {
      out.push_back(r->method);
    } else if (std::holds_alternative<agent::Completed>(e)) {
      out.push_back("<completed>");
    } else if (std::holds_alternative<agent::Failed>(e)) {
      out.push_back("<failed>");
    }
  }
  return out;
}

awaitable<std::vector<agent::AgentEvent>> events_of(CursorAgentBridge& bridge,
                                                    CursorAgentTurn& turn) {
  std::vector<agent::AgentEvent> out;
  while (auto batch = co_await next_cursor_agent_event(bridge, turn)) {
    for (auto& e : *batch) out.push_back(std::move(e));
  }
  co_return out;
}

awaitable<bool> exited(agent::ExitReceiver exit) {
  std::function<bool(const std::optional<agent::ExitSnapshot>&)> present =
      [](const std::optional<agent::ExitSnapshot>& v) { return v.has_value(); };
  auto v = co_await exit.wait_for(std::move(present));
  co_return v.has_value();
}

class CursorAgentProcess : public ::testing::Test {
 protected:
  CursorAgentProcess() {
    // The agent inherits the daemon's environment unchanged.
    ::setenv("KORVEL_FAKE_SENTINEL", "cursor", 1);
    config::CursorAgentSection section;
    section.binary = fake.program().string();
    bridge = new_cursor_agent_bridge(section, std::nullopt, std::nullopt);
  }

  testing::FakeStreamJson fake{FAKE_STREAM_JSON, "cursor-agent"};
  testing::TempDir workspace;
  async::Runtime rt{2};
  CursorAgentBridge bridge;

  Result<CursorAgentTurn> start(const agent::AgentTurn& turn) {
    return rt.block_on(start_cursor_agent_bridge(bridge, turn, workspace.path()));
  }
  std::vector<agent::AgentEvent> drain(CursorAgentTurn& turn) {
    return rt.block_on(events_of(bridge, turn));
  }
};

TEST_F(CursorAgentProcess, TwoTurnsCarryTheSessionAndTheModel) {
  fake.script(1, R"(read_to_eof
emit {"type":"assistant","message":{"content":[{"type":"text","text":"early"}]}}
emit {"type":"system","subtype":"status","session_id":"x","phase":"boot"}
emit {"type":"mystery","n":1}
emit {"type":"system","subtype":"init","session_id":"cs-1","model":"gpt-5"}
emit {"type":"tool_call","subtype":"started","session_id":"cs-1","call_id":"c1","tool_call":{}}
emit {"type":"user","message":{"text":"hi"}}
emit {"type":"system","subtype":"init","session_id":"other"}
emit {"type":"result","subtype":"success","result":"done","duration_ms":1200}
emit {"type":"assistant","message":"after the end"}
)");
  fake.script(2, R"(emit {"type":"system","subtype":"init","session_id":"cs-1"}
emit {"type":"result","subtype":"error_tool","result":"tool failed"}
)");
  util::log::CaptureSink sink;
  auto first = start(turn_of("-first prompt", ""));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->session_id, "cs-1");
  EXPECT_EQ(first->model, "gpt-5");
  EXPECT_EQ(first->run_id, kRun);
  auto events = drain(*first);
  EXPECT_EQ(methods(events),
            (std::vector<std::string>{"assistant/message", "system/status", "unknown",
                                      "tool_call/started", "user/message", "<completed>"}));
  EXPECT_EQ(std::get<agent::RawEvent>(events[3]).params,
            json::parse(R"({"type":"tool_call","call_id":"c1","tool_call":{}})"));
  const json& done = std::get<agent::Completed>(events.back()).payload;
  EXPECT_EQ(done.at("result"), "done");
  EXPECT_EQ(done.at("duration_ms"), 1200);
  EXPECT_EQ(first->frames_mapped, 7u);  // the second init frame counts, yielding nothing

  auto second = start(turn_of("second"));
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(methods(drain(*second)), (std::vector<std::string>{"<failed>"}));
  EXPECT_EQ(current_session_id(bridge), "cs-1");

  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"--print", "--output-format", "stream-json",
                                                    "--force", "--", "-first prompt"}));
  EXPECT_EQ(fake.argv(2),
            (std::vector<std::string>{"--print", "--output-format", "stream-json", "--force",
                                      "--model", "gpt-5", "--resume", "cs-1", "--", "second"}));
  EXPECT_EQ(fake.stdin_lines(1), (std::vector<std::string>{"<eof>"}));
  EXPECT_EQ(std::filesystem::path(fake.cwd(1)), std::filesystem::canonical(workspace.path()));
  auto env = fake.env(1);
  EXPECT_EQ(env["KORVEL_FAKE_SENTINEL"], "cursor");
  for (const char* name : {"KORVEL_AGENT_CONFIG_DIR", "KORVEL_AGENT_DATA_DIR", "KORVEL_CODEX_HOME",
                           "KORVEL_MODEL_TOKEN_FILE", "CODEX_HOME"}) {
    EXPECT_EQ(env.count(name), 0u) << name;
  }

  // The turn's process has already ended: the stop sends and logs nothing.
  ASSERT_TRUE(rt.block_on(exited(bridge.process->handles.exit)));
  sink.clear();
  rt.block_on(shutdown_cursor_agent(bridge, 5s));
  EXPECT_FALSE(bridge.process);
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(CursorAgentProcess, InitEdgeCases) {
  struct Case {
    const char* name;
    const char* script;
    std::string session;
    std::vector<std::string> events;
    std::optional<std::string> next_resume;  // what the next turn would pass
  };
  const Case cases[] = {
      {"init without session id",
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"model\":7}\n"
       "emit {\"type\":\"result\",\"subtype\":\"success\"}\n",
       "cursor-c0ffee00-1234-4abc-9def-00000000000a",
       {"<completed>"},
       "cursor-c0ffee00-1234-4abc-9def-00000000000a"},
      {"empty session id",
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"\"}\n"
       "emit {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true}\n",
       "",
       {"<failed>"},
       std::nullopt},
      {"result before any init",
       "emit {\"type\":\"assistant\",\"message\":1}\n"
       "emit {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"real\"}\n",
       "cursor-c0ffee00-1234-4abc-9def-00000000000a",
       {"assistant/message", "<completed>"},
       "cursor-c0ffee00-1234-4abc-9def-00000000000a"},
      {"fractional duration is no result",
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n"
       "emit {\"type\":\"result\",\"subtype\":\"success\",\"duration_ms\":1.5}\n",
       "s",
       {"unknown"},
       "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStreamJson one(FAKE_STREAM_JSON, "cursor-agent");
    one.script(c.script);
    CursorAgentBridge b = new_cursor_agent_bridge({}, "m", std::nullopt);
    b.binary = one.program();
    auto turn = rt.block_on(start_cursor_agent_bridge(b, turn_of("p"), workspace.path()));
    ASSERT_TRUE(turn.ok()) << turn.error().full();
    EXPECT_EQ(turn->session_id, c.session);
    EXPECT_EQ(turn->model, "m");
    EXPECT_EQ(methods(rt.block_on(events_of(b, *turn))), c.events);
    auto next = build_cursor_agent_command(b, "q", workspace.path()).args;
    auto resume = std::find(next.begin(), next.end(), "--resume");
    std::optional<std::string> passed;
    if (resume != next.end()) passed = *(resume + 1);
    EXPECT_EQ(passed, c.next_resume);
  }
}

TEST_F(CursorAgentProcess, StartFailures) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
    std::size_t pending;
  };
  const Case cases[] = {
      {"exits before init", "stderr no luck\nexit 2\n",
       "cursor-agent stdout closed before emitting system/init", 0},
      {"stalls after other frames",
       "emit {\"type\":\"assistant\",\"message\":1}\nemit {\"type\":\"tool_call\"}\nhang\n",
       "timed out waiting for cursor-agent system/init", 2},
  };
  async::ScaledClock clock(20);
  async::ScopedClock use(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.script);
    bridge.resume_session_id = "keep";
    auto turn = start(turn_of("p"));
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().message(), c.error);
    EXPECT_EQ(bridge.pending_frames.size(), c.pending);
    EXPECT_TRUE(bridge.process);
    EXPECT_EQ(bridge.resume_session_id, "keep");
    rt.block_on(shutdown_cursor_agent(bridge, 5s));
  }
  config::CursorAgentSection missing;
  missing.binary = (workspace.path() / "no-such-agent").string();
  CursorAgentBridge b = new_cursor_agent_bridge(missing, std::nullopt, std::nullopt);
  auto turn = rt.block_on(start_cursor_agent_bridge(b, turn_of("p"), workspace.path()));
  ASSERT_FALSE(turn.ok());
  EXPECT_EQ(turn.error().message(), "spawning cursor-agent subprocess");
  EXPECT_FALSE(b.process);
}

TEST_F(CursorAgentProcess, AFullChannelPausesTheReaderWithoutLosingFrames) {
  std::string script = "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n";
  // A CRLF line and a line of only blanks on the way.
  script += "emit_bytes 7b2274797065223a2275736572222c226d657373616765223a307d0d\n";
  script += "emit_bytes 202009\n";
  for (int i = 1; i <= 300; ++i) {
    script += "emit {\"type\":\"user\",\"message\":" + std::to_string(i) + "}\n";
  }
  script += "mark all written\nemit {\"type\":\"result\",\"subtype\":\"success\"}\n";
  fake.script(script);
  util::log::CaptureSink sink;
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  auto events = drain(*turn);
  ASSERT_EQ(events.size(), 302u);
  for (int i = 0; i <= 300; ++i) {
    EXPECT_EQ(events[static_cast<std::size_t>(i)],
              agent::AgentEvent(agent::RawEvent{"user/message", i}));
  }
  EXPECT_TRUE(std::holds_alternative<agent::Completed>(events.back()));
  EXPECT_FALSE(sink.contains("unparsable"));
  EXPECT_TRUE(fake.record_with("marker").is_object());
}

TEST_F(CursorAgentProcess, CrashEndsTheEventsWithoutAResult) {
  fake.script(R"(emit {"type":"system","subtype":"init","session_id":"s"}
emit {"type":"assistant","message":1}
stderr panic: out of cheese
exit 9
)");
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(methods(drain(*turn)), (std::vector<std::string>{"assistant/message"}));
  ASSERT_TRUE(rt.block_on(exited(bridge.process->handles.exit)));
  EXPECT_EQ(bridge.process->handles.exit.borrow()->status_code, 9);
  bool tail_has_line = rt.block_on([&]() -> awaitable<bool> {
    auto tail = co_await bridge.stderr_tail->lock();
    co_return !tail->lines.empty() && tail->lines.back() == "panic: out of cheese";
  }());
  EXPECT_TRUE(tail_has_line);
}

TEST_F(CursorAgentProcess, InterruptKillsTheWholeGroup) {
  EXPECT_TRUE(rt.block_on(cursor_agent_turn_control(bridge)).ok());  // no process yet
  fake.script(R"(emit {"type":"system","subtype":"init","session_id":"s"}
grandchild 60000
emit {"type":"assistant","message":1}
hang
)");
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  Status first, second;
  std::vector<agent::AgentEvent> before, after;
  rt.block_on([&]() -> awaitable<void> {
    if (auto batch = co_await next_cursor_agent_event(bridge, *turn)) before = *batch;
    first = co_await cursor_agent_turn_control(bridge);
    after = co_await events_of(bridge, *turn);
    co_await exited(bridge.process->handles.exit);
    while (!bridge.process->handles.kill_requests.is_closed()) co_await async::sleep_for(1ms);
    second = co_await cursor_agent_turn_control(bridge);
  }());
  EXPECT_EQ(methods(before), (std::vector<std::string>{"assistant/message"}));
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(after.empty());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to send kill request to cursor-agent wait task");
}

TEST_F(CursorAgentProcess, ANewTurnTerminatesTheProcessOfTheLastOne) {
  fake.script(1, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  fake.script(2, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n");
  auto first = start(turn_of("p"));
  ASSERT_TRUE(first.ok());
  agent::ExitReceiver old_exit = bridge.process->handles.exit;
  auto second = start(turn_of("q"));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(rt.block_on(exited(old_exit)));
  EXPECT_TRUE(rt.block_on(events_of(bridge, *second)).empty());
}

TEST_F(CursorAgentProcess, ShutdownKillsAnAgentThatIgnoresSigterm) {
  fake.script(R"(ignore_sigterm
emit {"type":"system","subtype":"init","session_id":"s"}
hang
)");
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  agent::ExitReceiver exit = bridge.process->handles.exit;
  util::log::CaptureSink sink;
  {
    async::ScaledClock clock(50);
    async::ScopedClock use(clock);
    rt.block_on(shutdown_cursor_agent(bridge, 5s));
  }
  EXPECT_TRUE(sink.contains("cursor-agent did not exit within grace; sending SIGKILL"));
  EXPECT_FALSE(bridge.process);
  EXPECT_TRUE(rt.block_on(exited(exit)));
}

TEST_F(CursorAgentProcess, ShutdownOfARunningAgentThatEndsOnSigterm) {
  fake.script("emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  util::log::CaptureSink sink;
  rt.block_on(shutdown_cursor_agent(bridge, 5s));
  EXPECT_TRUE(sink.contains("cursor-agent exited gracefully"));
  EXPECT_FALSE(sink.contains("did not exit within grace"));
}

}  // namespace process_t
}  // namespace
}  // namespace korvel::cursor_agent
