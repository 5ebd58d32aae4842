// The process handling the per-turn kinds (Cursor Agent, Muse Code) share,
// through the bridge handle, against the scripted stream-JSON fake: reading
// under back-pressure, crashes, interrupts, the previous turn's process, and
// shutdown. What each kind's command line and turn start add is in its own
// process tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agents/agent_bridge.h"
#include "agents/core/core_test_support.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/env.h"
#include "testing/support/kill_words.h"
#include "testing/support/windows_skip.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace per_turn_t {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::event_names;
using test::exit_of;

const util::Uuid kTurnRun = *util::Uuid::parse("7e57ab1e-0000-4000-8000-000000000001");

struct PerTurnKind {
  const char* label;
  const char* fake_program;  // the file name the fake runs under
  std::string program;       // as the kind's log and error texts name it
  std::function<AgentBridge(const std::string& binary, const std::filesystem::path& prompts)> make;
};

void PrintTo(const PerTurnKind& kind, std::ostream* os) { *os << kind.label; }

const PerTurnKind kPerTurnKinds[] = {
    {"CursorAgent", "cursor-agent", "cursor-agent",
     [](const std::string& binary, const std::filesystem::path&) -> AgentBridge {
       config::CursorAgentSection section;
       section.binary = binary;
       return cursor_agent::new_cursor_agent_bridge(section, std::nullopt, std::nullopt);
     }},
    {"MuseCode", "muse", "muse exec",
     [](const std::string& binary, const std::filesystem::path& prompts) -> AgentBridge {
       config::MuseCodeSection section;
       section.binary = binary;
       muse_code::MuseCodeBridge bridge =
           muse_code::new_muse_code_bridge(section, std::nullopt, std::nullopt);
       bridge.prompt_folder = prompts;
       return bridge;
     }},
};

std::optional<TurnProcess>& turn_process_of(AgentBridge& bridge) {
  if (auto* cursor = std::get_if<cursor_agent::CursorAgentBridge>(&bridge)) return cursor->process;
  return std::get<muse_code::MuseCodeBridge>(bridge).process;
}

awaitable<std::vector<AgentEvent>> all_events(AgentBridge& bridge, AgentTurnCursor& cursor) {
  return test::collect_events([&] { return next_agent_event(bridge, cursor); });
}

// The events up to and including the turn's result, leaving the process be.
awaitable<std::vector<AgentEvent>> events_to_result(AgentBridge& bridge, AgentTurnCursor& cursor) {
  std::vector<AgentEvent> out;
  while (auto batch = co_await next_agent_event(bridge, cursor)) {
    for (auto& e : *batch) out.push_back(std::move(e));
    if (std::holds_alternative<Completed>(out.back()) || std::holds_alternative<Failed>(out.back()))
      break;
  }
  co_return out;
}

class PerTurnProcess : public ::testing::TestWithParam<PerTurnKind> {
 protected:
  PerTurnProcess()
      : fake(FAKE_STREAM_JSON, GetParam().fake_program),
        bridge(GetParam().make(fake.program().string(), prompts.path())) {}

  testing::TempDir prompts;
  testing::TempDir workspace;
  testing::FakeStreamJson fake;
  async::Runtime rt{2};
  AgentBridge bridge;

  const std::string& program() const { return GetParam().program; }
  Result<AgentTurnCursor> start(std::string prompt = "p") {
    AgentTurn turn{std::move(prompt), std::nullopt, kTurnRun};
    return rt.block_on(start_agent_turn(bridge, turn, workspace.path()));
  }
  std::vector<AgentEvent> drain(AgentTurnCursor& cursor) {
    return rt.block_on(all_events(bridge, cursor));
  }
  ExitReceiver exit_receiver() { return turn_process_of(bridge)->handles.exit; }
  std::optional<ExitSnapshot> wait_exit(ExitReceiver exit) { return rt.block_on(exit_of(exit)); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, PerTurnProcess, ::testing::ValuesIn(kPerTurnKinds),
                         [](const auto& info) { return std::string(info.param.label); });

// Each turn's agent runs in the workspace with nothing on its standard input
// and the daemon's environment as it is: none of the variables Korvel sets
// up for the kinds that need them.
TEST_P(PerTurnProcess, TheAgentRunsInTheWorkspaceWithTheDaemonsEnvironment) {
  testing::set_env("KORVEL_FAKE_SENTINEL", GetParam().label);
  fake.script(
      "read_to_eof\nemit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n");
  auto turn = start();
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  EXPECT_TRUE(drain(*turn).empty());
  EXPECT_EQ(fake.stdin_lines(1), (std::vector<std::string>{"<eof>"}));
  EXPECT_EQ(std::filesystem::path(fake.cwd(1)), std::filesystem::canonical(workspace.path()));
  auto env = fake.env(1);
  EXPECT_EQ(env["KORVEL_FAKE_SENTINEL"], GetParam().label);
  for (const char* name : {"KORVEL_AGENT_CONFIG_DIR", "KORVEL_AGENT_DATA_DIR", "KORVEL_CODEX_HOME",
                           "KORVEL_MODEL_TOKEN_FILE", "CODEX_HOME"}) {
    EXPECT_EQ(env.count(name), 0u) << name;
  }
}

// A program that cannot be started fails the turn start with the kind's
// text; no process is kept and (Muse Code) no prompt file is left behind.
TEST_P(PerTurnProcess, AMissingProgramFailsTheStart) {
  bridge = GetParam().make((workspace.path() / "no-such-agent").string(), prompts.path());
  auto turn = start();
  ASSERT_FALSE(turn.ok());
  EXPECT_EQ(turn.error().message(), "spawning " + program() + " subprocess");
  EXPECT_FALSE(turn_process_of(bridge));
  EXPECT_TRUE(std::filesystem::is_empty(prompts.path()));
}

TEST_P(PerTurnProcess, AFullChannelPausesTheReaderWithoutLosingFrames) {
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
  auto turn = start();
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  auto events = drain(*turn);
  ASSERT_EQ(events.size(), 302u);
  for (int i = 0; i <= 300; ++i) {
    EXPECT_EQ(events[static_cast<std::size_t>(i)], AgentEvent(RawEvent{"user/message", i}));
  }
  EXPECT_TRUE(std::holds_alternative<Completed>(events.back()));
  EXPECT_FALSE(sink.contains("unparsable"));
  EXPECT_TRUE(fake.record_with("marker").is_object());
}

TEST_P(PerTurnProcess, CrashEndsTheEventsWithoutAResult) {
  struct Case {
    const char* name;
    const char* end;  // how the process dies after its first event
    std::optional<int> status;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit status", "stderr panic: out of cheese\nexit 9\n", 9, std::nullopt},
#ifndef _WIN32
      // Windows has no signals (windows_gap::kSignals).
      {"killed", "stderr panic: out of cheese\nsignal 9\n", std::nullopt, 9},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(std::string("emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n"
                            "emit {\"type\":\"assistant\",\"message\":1}\n") +
                c.end);
    auto turn = start();
    ASSERT_TRUE(turn.ok()) << turn.error().full();
    EXPECT_EQ(event_names(drain(*turn)), (std::vector<std::string>{"assistant/message"}));
    auto exit = wait_exit(exit_receiver());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status_code, c.status);
    EXPECT_EQ(exit->signal, c.signal);
    // Standard error has a reader task of its own: its last line can land
    // after the exit is seen, and the tail says when its readers are done. The
    // bridge keeps one tail across its processes, so the second case counts a
    // reader on a tail whose first reader has already ended.
    auto [readers_ended, last_line] = rt.block_on([&]() -> awaitable<std::pair<bool, std::string>> {
      SharedStderrTail shared = agent_stderr_tail(bridge);
      bool ended = co_await shared->wait_for_readers(30s);
      auto tail = co_await shared->lock();
      co_return std::pair{ended, tail->lines.empty() ? std::string() : tail->lines.back()};
    }());
    EXPECT_TRUE(readers_ended);
    EXPECT_EQ(last_line, "panic: out of cheese");
  }
}

TEST_P(PerTurnProcess, InterruptKillsTheWholeGroup) {
  EXPECT_TRUE(rt.block_on(agent_turn_control(bridge)).ok());  // no process yet
  fake.script(R"(emit {"type":"system","subtype":"init","session_id":"s"}
grandchild 60000
emit {"type":"assistant","message":1}
hang
)");
  auto turn = start();
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  Status first, second;
  std::vector<AgentEvent> before, after;
  rt.block_on([&]() -> awaitable<void> {
    if (auto batch = co_await next_agent_event(bridge, *turn)) before = *batch;
    first = co_await agent_turn_control(bridge);
    after = co_await all_events(bridge, *turn);
    ExitReceiver exit = exit_receiver();
    co_await exit_of(exit);
    TurnProcess& process = *turn_process_of(bridge);
    while (!process.handles.kill_requests.is_closed()) co_await async::sleep_for(1ms);
    second = co_await agent_turn_control(bridge);
  }());
  EXPECT_EQ(event_names(before), (std::vector<std::string>{"assistant/message"}));
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(after.empty());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed to send kill request to " + program() + " wait task");
}

// The process can still be closing after its turn's result (writing its
// session away). The next turn lets it finish; dropping it would kill it.
TEST_P(PerTurnProcess, TheNextTurnLetsTheLastOnesProcessFinishClosing) {
  fake.script(1, R"(emit {"type":"system","subtype":"init","session_id":"s"}
emit {"type":"result","subtype":"success","result":"done"}
sleep 300
mark closed
exit 0
)");
  fake.script(2, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n");
  auto first = start("first");
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(event_names(rt.block_on(events_to_result(bridge, *first))),
            (std::vector<std::string>{"<completed>"}));
  ExitReceiver first_exit = exit_receiver();
  util::log::CaptureSink sink;
  auto second = start("second");
  ASSERT_TRUE(second.ok()) << second.error().full();
  auto exit = wait_exit(first_exit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status_code, std::optional<int>(0));
  EXPECT_TRUE(fake.record_with("marker", 1).is_object());
  EXPECT_FALSE(sink.contains("did not exit"));
  EXPECT_TRUE(drain(*second).empty());
}

TEST_P(PerTurnProcess, TheNextTurnKillsALastProcessThatRunsOn) {
  fake.script(1, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  fake.script(2, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n");
  auto first = start("first");
  ASSERT_TRUE(first.ok()) << first.error().full();
  ExitReceiver old_exit = exit_receiver();
  util::log::CaptureSink sink;
  Result<AgentTurnCursor> second = Err(Error("not started"));
  {
    // The 5 s wait for the last process takes 1 s; the new one still has 6 s
    // for its first frame on a loaded machine.
    async::ScaledClock clock(5);
    async::ScopedClock use(clock);
    second = start("second");
  }
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_TRUE(wait_exit(old_exit));
  EXPECT_TRUE(sink.contains("the previous turn's " + program() + " did not exit; killing it"));
  EXPECT_TRUE(drain(*second).empty());
}

TEST_P(PerTurnProcess, ShutdownKillsAnAgentThatIgnoresSigterm) {
  fake.script(R"(ignore_sigterm
emit {"type":"system","subtype":"init","session_id":"s"}
hang
)");
  auto turn = start();
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  ExitReceiver exit = exit_receiver();
  util::log::CaptureSink sink;
  {
    async::ScaledClock clock(50);
    async::ScopedClock use(clock);
    rt.block_on(shutdown_agent(std::move(bridge), 5s));
  }
  EXPECT_TRUE(sink.contains(program() + " did not exit within grace; " + testing::kKillSending));
  EXPECT_TRUE(wait_exit(exit));
  EXPECT_TRUE(std::filesystem::is_empty(prompts.path()));  // Muse Code's prompt file went too
}

TEST_P(PerTurnProcess, ShutdownOfARunningAgentThatEndsOnSigterm) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kSignals);
  fake.script("emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  auto turn = start();
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  util::log::CaptureSink sink;
  rt.block_on(shutdown_agent(std::move(bridge), 5s));
  EXPECT_TRUE(sink.contains(program() + " exited gracefully"));
  EXPECT_FALSE(sink.contains("did not exit within grace"));
}

}  // namespace per_turn_t
}  // namespace
}  // namespace korvel::agent
