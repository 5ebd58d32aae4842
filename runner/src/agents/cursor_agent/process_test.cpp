// The Cursor Agent adapter against the scripted stream-JSON fake: one process
// per turn, its command line, the session carried over and the turn start's
// failures and stalls. Crashes, interrupts and shutdowns, handled alike for
// every per-turn kind, are in agents/per_turn_process_test.cpp.
#include "agents/cursor_agent/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "agents/core/per_turn_test_support.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::cursor_agent {
namespace {
namespace process_t {

using namespace std::chrono_literals;
using agent::test::event_names;
using agent::test::exit_of;
using nlohmann::json;

using CursorAgentKindTest =
    agent::test::PerTurnKindTest<CursorAgentBridge, CursorAgentTurn, &start_cursor_agent_bridge,
                                 &next_cursor_agent_event>;

// The bridge launches the fake program in place of the real agent. The fixed run id makes the
// made-up session ids predictable.
class CursorAgentProcess : public CursorAgentKindTest {
 protected:
  CursorAgentProcess()
      : CursorAgentKindTest(FAKE_STREAM_JSON, "cursor-agent",
                            "c0ffee00-1234-4abc-9def-00000000000a") {
    config::CursorAgentSection section;
    section.binary = fake.program().string();
    bridge = new_cursor_agent_bridge(section, std::nullopt, std::nullopt);
  }
};

// Follows one bridge through two turns: frames before and after the init frame, then what the
// first turn leaves for the second one's command line.
TEST_F(CursorAgentProcess, TwoTurnsCarryTheSessionAndTheModel) {
  // Three frames come before the init frame and so pass through `pending_frames`. The later init
  // frame names another session, and the last frame comes after the result; neither may show in
  // the turn.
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
  // The result's subtype is not "success", so this turn has to end as failed.
  fake.script(2, R"(emit {"type":"system","subtype":"init","session_id":"cs-1"}
emit {"type":"result","subtype":"error_tool","result":"tool failed"}
)");
  util::log::CaptureSink sink;
  auto first = start(turn_of("-first prompt", ""));
  ASSERT_TRUE(first.ok()) << first.error().full();
  // The id comes from the first init frame, not from the "x" of the status frame before it.
  EXPECT_EQ(first->session_id, "cs-1");
  EXPECT_EQ(first->model, "gpt-5");
  EXPECT_EQ(first->run_id, run_id);
  auto events = drain(*first);
  // The pending frames come first and in their order, neither init frame gives an event, and
  // nothing follows the result.
  EXPECT_EQ(event_names(events),
            (std::vector<std::string>{"assistant/message", "system/status", "unknown",
                                      "tool_call/started", "user/message", "<completed>"}));
  // The subtype has moved into the event's name and the session id is dropped; the other fields
  // stay as they were sent.
  EXPECT_EQ(std::get<agent::RawEvent>(events[3]).params,
            json::parse(R"({"type":"tool_call","call_id":"c1","tool_call":{}})"));
  const json& done = std::get<agent::Completed>(events.back()).payload;
  EXPECT_EQ(done.at("result"), "done");
  EXPECT_EQ(done.at("duration_ms"), 1200);
  EXPECT_EQ(first->frames_mapped, 7u);  // the second init frame counts, yielding nothing

  auto second = start(turn_of("second"));
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(event_names(drain(*second)), (std::vector<std::string>{"<failed>"}));
  // A failed turn keeps the session, so the next one could still resume it.
  EXPECT_EQ(current_session_id(bridge), "cs-1");

  // No --model here: "gpt-5" became known from the init frame, after this command line was built.
  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"--print", "--output-format", "stream-json",
                                                    "--force", "--", "-first prompt"}));
  // Both values were learned from the first turn's init frame. "cs-1" rather than "other" shows
  // that a later init frame does not change the session.
  EXPECT_EQ(fake.argv(2),
            (std::vector<std::string>{"--print", "--output-format", "stream-json", "--force",
                                      "--model", "gpt-5", "--resume", "cs-1", "--", "second"}));
  // The turn's process has already ended: the stop sends and logs nothing.
  ASSERT_TRUE(rt.block_on(exit_of(bridge.process->handles.exit)));
  // Drops what the two turns logged, so that the check below sees only the stop's own records.
  sink.clear();
  rt.block_on(shutdown_cursor_agent(bridge, 5s));
  EXPECT_FALSE(bridge.process);
  EXPECT_TRUE(sink.records().empty());
}

// Covers the ways a turn gets its session id when the init frame is incomplete or absent, and what
// the next turn would then resume.
TEST_F(CursorAgentProcess, InitEdgeCases) {
  struct Case {
    const char* name;
    const char* script;
    std::string session;
    std::vector<std::string> events;
    std::optional<std::string> next_resume;  // what the next turn would pass
  };
  // A missing session id is replaced by "cursor-" and the run id, while an empty one is taken as
  // it is and later gives no --resume. With a result before any init frame, its "real" id is
  // ignored for the made-up one. A duration of 1.5 makes the last result an unknown frame, so the
  // events end without a completed or failed one.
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
    // Each case has its own fake and bridge, so no session id carries over from the case before.
    CursorAgentBridge b = new_cursor_agent_bridge({}, "m", std::nullopt);
    b.binary = one.program();
    auto turn = start_on(b, turn_of("p"));
    ASSERT_TRUE(turn.ok()) << turn.error().full();
    EXPECT_EQ(turn->session_id, c.session);
    // The first case's init frame gives the model as the number 7, which is no text, so the
    // bridge's "m" stays.
    EXPECT_EQ(turn->model, "m");
    EXPECT_EQ(event_names(drain_on(b, *turn)), c.events);
    // Only builds the next turn's command line, without launching it, to see which session the
    // bridge now holds.
    auto next = build_cursor_agent_command(b, "q", workspace.path()).args;
    auto resume = std::find(next.begin(), next.end(), "--resume");
    std::optional<std::string> passed;
    // The option is followed by its value and the prompt is "q", so a match is the option itself
    // and has an element after it.
    if (resume != next.end()) passed = *(resume + 1);
    EXPECT_EQ(passed, c.next_resume);
  }
}

// A start that fails reports why, and leaves the bridge fit for a later turn: its session id is
// kept and its process can still be stopped.
TEST_F(CursorAgentProcess, StartFailures) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
    // The frames read before the failure; a count above zero also picks the scaled clock below.
    std::size_t pending;
  };
  // The first agent exits without any frame, so its output ends before the deadline. The second
  // sends two frames and then hangs, which only the deadline can end.
  const Case cases[] = {
      {"exits before init", "stderr no luck\nexit 2\n",
       "cursor-agent stdout closed before emitting system/init", 0},
      {"stalls after other frames",
       "emit {\"type\":\"assistant\",\"message\":1}\nemit {\"type\":\"tool_call\"}\nhang\n",
       "timed out waiting for cursor-agent system/init", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 30 s of silence pass in 6 s for the stalled agent; one that exits is
    // waited for on the real clock, however slowly a loaded machine starts it.
    std::optional<async::ScaledClock> clock;
    // Declared after the clock, so it is destroyed first and the clock outlasts its use.
    std::optional<async::ScopedClock> use;
    if (c.pending > 0) use.emplace(clock.emplace(5));
    fake.script(c.script);
    // A known value, set again for each case, to show that a failed start does not touch the
    // session id.
    bridge.session_id = "keep";
    auto turn = start(turn_of("p"));
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().message(), c.error);
    // Frames read before a failed start stay queued; the next start clears them.
    EXPECT_EQ(bridge.pending_frames.size(), c.pending);
    EXPECT_TRUE(bridge.process);
    EXPECT_EQ(bridge.session_id, "keep");
    // Both cases share the fixture's bridge. Without this stop, a process still hanging would be
    // left in it when the case ends.
    rt.block_on(shutdown_cursor_agent(bridge, 5s));
  }
}

}  // namespace process_t
}  // namespace
}  // namespace korvel::cursor_agent
