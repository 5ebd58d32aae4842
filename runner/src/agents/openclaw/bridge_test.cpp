// The OpenClaw bridge driven against the scripted fake ACP agent as acpx.
#include "agents/openclaw/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "agents/core/acp_bridge_test_support.h"
#include "agents/core/shutdown.h"
#include "platform/process/orphans.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/support/kill_words.h"
#include "testing/support/program_start.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::openclaw {
namespace {
namespace bridge_t {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agent::AgentEvent;
using agent::Completed;
using agent::Failed;
using agent::RawEvent;
namespace asio = boost::asio;

constexpr const char* kSessionLine =
    R"(out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"oc-1","update":{"sessionUpdate":"available_commands_update"}}})";

// Every event until the stream ends (acpx closes its output).
asio::awaitable<agent::test::TurnOutcome> drain_events(OpenClawBridge& bridge, OpenClawTurn& turn) {
  return agent::test::turn_outcome([&] { return next_openclaw_event(bridge, turn); },
                                   [] { return false; });
}

asio::awaitable<agent::ExitSnapshot> exit_of(OpenClawBridge& bridge) {
  return agent::test::exit_snapshot(bridge.exit);
}

class OpenClawBridgeTest : public agent::test::AcpBridgeTest {
 protected:
  static void SetUpTestSuite() { set_marker("openclaw-marker"); }

  OpenClawBridge bridge_for(const testing::FakeAcpAgent& fake,
                            std::optional<std::string> model = {}) {
    config::OpenClawSection section;
    section.binary = fake.program().string();
    return new_openclaw_bridge(section, model, std::nullopt, agent::new_shared_stderr_tail());
  }

  Result<OpenClawTurn> start(OpenClawBridge& bridge, const agent::AgentTurn& turn,
                             const std::filesystem::path& cwd) {
    return run([&]() -> asio::awaitable<Result<OpenClawTurn>> {
      co_return co_await start_openclaw_bridge(bridge, turn, cwd);
    }());
  }
};

TEST(OpenClawCommand, ArgumentsInTheirFixedOrder) {
  config::OpenClawSection section;
  struct Case {
    std::optional<std::string> model;
    bool approve_all;
    std::vector<std::string> expected;
  } cases[] = {
      {std::string("claw-1"),
       true,
       {"--cwd", "/w s", "--format", "json", "--approve-all", "--model", "claw-1", "openclaw",
        "exec", "--", "-p starts with a dash"}},
      {std::string(""),
       true,
       {"--cwd", "/w s", "--format", "json", "--approve-all", "openclaw", "exec", "--",
        "-p starts with a dash"}},
      // A runner whose policy can deny or ask: acpx, which cannot hand a
      // permission request on, refuses them all.
      {std::nullopt,
       false,
       {"--cwd", "/w s", "--format", "json", "--deny-all", "openclaw", "exec", "--",
        "-p starts with a dash"}},
  };
  for (const auto& c : cases) {
    OpenClawBridge b = new_openclaw_bridge(section, c.model, std::nullopt, nullptr, c.approve_all);
    EXPECT_EQ(build_acpx_args(b, "-p starts with a dash", "/w s"), c.expected);
    auto launch = build_acpx_command(b, "x", "/w s");
    EXPECT_EQ(launch.program, "acpx");
    EXPECT_EQ(launch.workspace, "/w s");
    EXPECT_FALSE(launch.pipe_stdin);
    EXPECT_EQ(launch.env, agent::AgentLaunchEnv{});
  }
#ifndef _WIN32
  // A path that is not UTF-8 is shown with U+FFFD (Linux names are bytes; a
  // Windows name is UTF-16: windows_gap::kBytePaths).
  OpenClawBridge b = new_openclaw_bridge(section, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(build_acpx_args(b, "p", std::filesystem::path("/w\xff"))[1], "/w\xEF\xBF\xBD");
#endif
}

TEST(OpenClawCommand, SessionIdOnlyAtTheTopLevelAsText) {
  struct Case {
    const char* frame;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"method":"session/update","params":{"sessionId":"a","update":{}}})", "a"},
      {R"({"id":1,"result":{"sessionId":"b"}})", "b"},
      {R"({"method":"session/update","params":{"sessionId":5}})", std::nullopt},
      {R"({"method":"session/update","params":{"update":{"sessionId":"c"}}})", std::nullopt},
      {R"({"result":{"session_id":"d"}})", std::nullopt},
      {R"({"error":{"sessionId":"e"}})", std::nullopt},
      {R"({"sessionId":"f"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_openclaw_session_id(agent::classify_acp_frame(Json::parse(c.frame))),
              c.expected)
        << c.frame;
  }
}

TEST(OpenClawCommand, MappingUsesItsOwnTexts) {
  struct Case {
    const char* frame;
    AgentEvent expected;
  } cases[] = {
      {R"({"error":null})",
       Failed{std::string("openclaw ACP error: null"), cloud::FailureReason::AgentCrash}},
      {R"({"error":{"code":3}})",
       Failed{std::string(R"(openclaw ACP error: {"code":3})"), cloud::FailureReason::AgentCrash}},
      {R"({"result":{"stopReason":"refusal"}})",
       Failed{std::string("openclaw stopReason: refusal"), cloud::FailureReason::AgentCrash}},
      {R"({"id":4,"method":"session/request_permission","params":{"options":[]}})",
       RawEvent{"session/request_permission", Json::parse(R"({"options":[]})")}},
  };
  for (const auto& c : cases) {
    OpenClawTurn t;
    auto events = map_openclaw_session_update(t, agent::classify_acp_frame(Json::parse(c.frame)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.expected) << c.frame;
  }
  util::log::CaptureSink logs;
  OpenClawBridge b;
  Status s = openclaw_send_approval_decision(b, "ap-2", cloud::ApprovalDecision::Decline);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "openclaw bridge received approval ap-2 but approvals are not wired in MVP");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "korvel::openclaw::bridge");
  EXPECT_EQ(logs.records()[0].message,
            "openclaw bridge received an approval decision but approvals are not wired "
            "(--approve-all is on); refusing to silently drop it");
  EXPECT_EQ(logs.records()[0].field("approval_id"), "ap-2");
}

TEST_F(OpenClawBridgeTest, FullTurnThenAFreshProcessForTheNext) {
  testing::FakeAcpAgent fake(std::string("drain\n") + kSessionLine + R"(
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"oc-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}
out {"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"sessionId":"oc-1","options":[{"kind":"allow_once","optionId":"o"}]}}
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
out {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"after_the_end"}}}
err acpx: done
)");
  OpenClawBridge bridge = bridge_for(fake, std::string("claw-1"));
  const auto ws = fake.workspace();
  const auto t1 = turn("-p starts with a dash");
  auto first = start(bridge, t1, ws);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->session_id, "oc-1");
  EXPECT_EQ(bridge.session_id, "oc-1");
  EXPECT_EQ(first->model, "claw-1");

  auto outcome = run(drain_events(bridge, *first));
  EXPECT_TRUE(outcome.stream_ended);
  ASSERT_EQ(outcome.events.size(), 4u);
  EXPECT_EQ(std::get<RawEvent>(outcome.events[0]).method,
            "session/update/available_commands_update");
  EXPECT_EQ(std::get<RawEvent>(outcome.events[1]).method, "session/update/agent_message_chunk");
  EXPECT_EQ(std::get<RawEvent>(outcome.events[2]).method, "session/request_permission");
  EXPECT_EQ(std::get<Completed>(outcome.events[3]).payload["stop_reason"], "end_turn");
  EXPECT_TRUE(first->finished);
  EXPECT_EQ(run(exit_of(bridge)).status_code, 0);

  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"--cwd", ws.string(), "--format", "json",
                                                   "--approve-all", "--model", "claw-1", "openclaw",
                                                   "exec", "--", "-p starts with a dash"}));
  EXPECT_EQ(fake.cwd(), ws.string());
  auto env = fake.env();
  EXPECT_EQ(env["KORVEL_ACP_TEST_MARKER"], "openclaw-marker");
  EXPECT_EQ(env["PATH"], ::getenv("PATH"));
  EXPECT_EQ(env.count("KORVEL_GATEWAY_TOKEN"), 0u);
  // Nothing is ever written to acpx: its input is closed from the start.
  EXPECT_TRUE(fake.stdin_lines().empty());

  // The next turn starts a new acpx with the override model; the exit cell is
  // emptied for it.
  const auto t2 = turn("again", std::string("claw-2"));
  auto second = start(bridge, t2, ws);
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(second->model, "claw-2");
  auto again = run(drain_events(bridge, *second));
  EXPECT_EQ(again.events.size(), 4u);
  EXPECT_EQ(fake.argv()[6], "claw-2");

  // A third turn whose acpx is gone from the disk fails to start. The second
  // turn's acpx has ended: the shutdown has nothing to wait for, and says nothing.
  bridge.binary = (ws / "removed-acpx").string();
  auto third = start(bridge, turn("once more"), ws);
  ASSERT_FALSE(third.ok());
  util::log::CaptureSink logs;
  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_openclaw(bridge, 5s);
    co_return true;
  }());
  for (const auto& r : logs.records()) {
    if (r.level >= util::log::Level::kInfo) ADD_FAILURE() << r.target << ": " << r.message;
  }
}

TEST_F(OpenClawBridgeTest, ErrorBeforeASessionMakesUpTheSessionId) {
  testing::FakeAcpAgent fake(
      R"(out {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"auth required"}}
)");
  OpenClawBridge bridge = bridge_for(fake);
  const auto t = turn("go");
  auto started = start(bridge, t, fake.workspace());
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_EQ(started->session_id, "openclaw-67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto outcome = run(drain_events(bridge, *started));
  ASSERT_EQ(outcome.events.size(), 1u);
  EXPECT_EQ(outcome.events[0],
            AgentEvent(Failed{std::string("auth required"), cloud::FailureReason::AgentCrash}));
  EXPECT_EQ(fake.argv(),
            (std::vector<std::string>{"--cwd", fake.workspace().string(), "--format", "json",
                                      "--approve-all", "openclaw", "exec", "--", "go"}));
}

TEST_F(OpenClawBridgeTest, StartFailures) {
  {
    testing::FakeAcpAgent fake("exit 0\n");
    OpenClawBridge bridge = bridge_for(fake);
    const auto t = turn("go");
    auto started = start(bridge, t, fake.workspace());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().full(), "acpx stdout closed before emitting an ACP session frame");
  }
  {
    config::OpenClawSection section;
    section.binary = "/nonexistent/acpx";
    OpenClawBridge bridge = new_openclaw_bridge(section, std::nullopt, std::nullopt, nullptr);
    testing::TempDir dir;
    const auto t = turn("go");
    auto started = start(bridge, t, dir.path());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "spawning acpx (openclaw) subprocess");
    EXPECT_FALSE(started.error().causes().empty());
  }
}

TEST_F(OpenClawBridgeTest, CrashEndsTheStream) {
  testing::FakeAcpAgent fake(std::string(kSessionLine) + "\nerr segfault in agent\ncrash\n");
  OpenClawBridge bridge = bridge_for(fake);
  const auto t = turn("go");
  auto started = start(bridge, t, fake.workspace());
  ASSERT_TRUE(started.ok()) << started.error().full();
  auto outcome = run(drain_events(bridge, *started));
  EXPECT_TRUE(outcome.stream_ended);
  EXPECT_EQ(outcome.events.size(), 1u);
  EXPECT_FALSE(started->finished);
  agent::test::expect_crashed(run(exit_of(bridge)));
  // An exit already recorded leaves nothing for shutdown to do.
  util::log::CaptureSink logs;
  run([&]() -> asio::awaitable<bool> {
    co_await shutdown_openclaw(bridge, 5s);
    co_return true;
  }());
  // Debug lines (the Windows job's own account of its ending) are no news.
  for (const auto& r : logs.records()) {
    if (r.level >= util::log::Level::kInfo) ADD_FAILURE() << r.target << ": " << r.message;
  }
}

TEST_F(OpenClawBridgeTest, SilentAcpxTimesOutThenShutdownKillsIt) {
  testing::FakeAcpAgent fake("ignore_sigterm\nerr ready\nhang\n");
  util::log::CaptureSink logs;
  OpenClawBridge bridge = bridge_for(fake);
  const auto ws = fake.workspace();
  const auto t = turn("go");
  // Named: the coroutine refers to the lambda's captures after this line.
  auto task_body = [&]() -> asio::awaitable<Result<OpenClawTurn>> {
    co_return co_await start_openclaw_bridge(bridge, t, ws);
  };
  auto task = rt.spawn(task_body());
  // Time moves only once the fake ignores SIGTERM (it says so on stderr).
  ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 4000; ++i) {
      {
        auto g = co_await bridge.stderr_tail->lock();
        if (!g->lines.empty()) co_return true;
      }
      co_await async::sleep_for(5ms, async::RealClock::instance());
    }
    co_return false;
  }()));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1s);
  auto started = rt.block_on(task.join());
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error().full(), "timed out waiting for acpx ACP session frame");
  // The process is left running for the caller to stop.
  ASSERT_TRUE(bridge.turn_process.has_value());
  EXPECT_FALSE(bridge.exit.borrow().has_value());

  auto stop_body = [&]() -> asio::awaitable<void> { co_await shutdown_openclaw(bridge, 5s); };
  auto stop = rt.spawn(stop_body());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(bridge.exit.borrow().has_value());
  clock.advance(5s);
  EXPECT_TRUE(rt.block_on(stop.join()));
  EXPECT_TRUE(logs.contains("acpx did not exit within grace; " + testing::kKillSending));
  agent::test::expect_terminated(run(exit_of(bridge)), SIGKILL);
}

TEST_F(OpenClawBridgeTest, InterruptKillsTheTurnsWholeGroup) {
  testing::FakeAcpAgent fake(std::string("ignore_sigterm\ngrandchild 120000\n") + kSessionLine +
                             "\nhang\n");
  OpenClawBridge bridge = bridge_for(fake);
  // Nothing to interrupt before the first turn.
  EXPECT_TRUE(run(openclaw_turn_control(bridge)).ok());
  const auto t = turn("go");
  auto started = start(bridge, t, fake.workspace());
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_TRUE(run(openclaw_turn_control(bridge)).ok());
  auto outcome = run(drain_events(bridge, *started));
  EXPECT_TRUE(outcome.stream_ended);
  EXPECT_EQ(outcome.events.size(), 1u);
  agent::test::expect_terminated(run(exit_of(bridge)), SIGKILL);

  auto again =
      run(agent::test::control_until_refused([&] { return openclaw_turn_control(bridge); }));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "failed to send kill request to acpx wait task");
}

// acpx remembers a chat only in a named session: made once per bridge, then
// prompted turn after turn; an interrupt cancels the session's prompt too,
// as acpx's session owner outlives the turn's acpx.
TEST_F(OpenClawBridgeTest, ANamedSessionCarriesTheChatFromTurnToTurn) {
  testing::FakeAcpAgent fake(std::string("drain\n") + kSessionLine + R"(
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
)");
  fake.sessions_script(
      R"(out {"action":"session_ensured","created":true,"acpxRecordId":"oc-1","acpxSessionId":"oc-1","name":"n"})"
      "\n");
  fake.cancel_script("exit 0\n");
  OpenClawBridge bridge = bridge_for(fake);
  const std::string name = bridge.acpx_session_name;
  EXPECT_NE(bridge_for(fake).acpx_session_name, name);
  const auto ws = fake.workspace();
  for (const std::string prompt : {"first", "second"}) {
    auto started = start(bridge, turn(prompt), ws);
    ASSERT_TRUE(started.ok()) << started.error().full();
    EXPECT_EQ(started->session_id, "oc-1");
    auto outcome = run(drain_events(bridge, *started));
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_TRUE(std::holds_alternative<Completed>(outcome.events.back()));
    EXPECT_EQ(fake.argv(),
              (std::vector<std::string>{"--cwd", ws.string(), "--format", "json", "--approve-all",
                                        "openclaw", "prompt", "-s", name, "--", prompt}));
    // Made once, at the first turn.
    ASSERT_EQ(fake.sessions_started(), prompt == "first");
    if (prompt != "first") continue;
    EXPECT_EQ(fake.sessions_argv(),
              (std::vector<std::string>{"--cwd", ws.string(), "--format", "json", "--approve-all",
                                        "openclaw", "sessions", "ensure", "--name", name}));
    std::filesystem::remove(fake.workspace().parent_path() / "record.json.sessions");
  }
  EXPECT_FALSE(fake.cancel_started());
}

// An interrupt of a named session's prompt: acpx's session owner is told to
// cancel, and the turn's acpx is left to end by itself (a Kill at once left
// the owner busy, and the next prompt queued behind the cancelled one); one
// that does not end in time, or a cancel acpx refuses, gets the Kill.
TEST_F(OpenClawBridgeTest, AnInterruptCancelsTheSessionsPromptThenWaitsForItsEnd) {
  struct Case {
    const char* what;
    std::string turn_script;
    const char* cancel_script;
    std::optional<int> exit_code;  // nothing: killed
  } cases[] = {
      {"ends by itself", kSessionLine + std::string(R"(
until_cancel 20000
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"cancelled"}}
exit 0
)"),
       "exit 0\n", 0},
      {"stays", kSessionLine + std::string("\nhang\n"), "exit 0\n", std::nullopt},
      {"cancel refused", kSessionLine + std::string("\nhang\n"), "exit 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeAcpAgent fake(c.turn_script);
    fake.sessions_script(R"(out {"action":"session_ensured","name":"n"})"
                         "\n");
    fake.cancel_script(c.cancel_script);
    OpenClawBridge bridge = bridge_for(fake);
    auto started = start(bridge, turn("go"), fake.workspace());
    ASSERT_TRUE(started.ok()) << started.error().full();
    // The clock stands still for a prompt that ends by itself: only its own
    // exit ends the wait. For the others it moves a second at a time once the
    // cancel command has started (a loaded machine can take long to start
    // it), slowly enough for that command to finish first.
    util::log::CaptureSink logs;
    auto control = rt.spawn(openclaw_turn_control(bridge));
    for (int i = 0; i < 400 && !control.is_finished(); ++i) {
      if (!c.exit_code && fake.cancel_started()) clock.advance(1s);
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(control.is_finished());
    auto controlled = rt.block_on(control.join());
    ASSERT_TRUE(controlled.has_value());
    EXPECT_TRUE(controlled->ok());
    EXPECT_TRUE(fake.cancel_started());
    EXPECT_EQ(logs.contains("acpx did not end its cancelled prompt in time; killing it"),
              std::string(c.what) == "stays");
    EXPECT_TRUE(run(drain_events(bridge, *started)).stream_ended);
    agent::ExitSnapshot exit = run(exit_of(bridge));
    if (c.exit_code) {
      EXPECT_EQ(exit.status_code, c.exit_code);
    } else {
      agent::test::expect_terminated(exit, SIGKILL);
    }
  }
}

// acpx can still be closing when its turn's last frame is read. The next
// turn waits for that exit: written later into the bridge's one exit cell, it
// would make the new turn look ended, and its interrupt skip the cancel.
TEST_F(OpenClawBridgeTest, TheNextTurnStartsOnceThePreviousAcpxHasExited) {
  testing::FakeAcpAgent fake(kSessionLine + std::string(R"(
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
sleep 300
)"));
  OpenClawBridge bridge = bridge_for(fake);
  for (const char* prompt : {"first", "second"}) {
    SCOPED_TRACE(prompt);
    auto started = start(bridge, turn(prompt), fake.workspace());
    ASSERT_TRUE(started.ok()) << started.error().full();
    bool completed = false;
    while (!completed) {
      auto batch = run(next_openclaw_event(bridge, *started));
      ASSERT_TRUE(batch && !batch->empty());
      completed = std::holds_alternative<Completed>(batch->back());
    }
    // Still closing: a stale exit would have landed by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(agent::turn_process_finished(bridge.turn_process));
  }
  EXPECT_EQ(run(exit_of(bridge)).status_code, std::optional<int>(0));
}

using testing::process_runs;

// The named session's queue owner, which acpx's first prompt starts in a
// session of its own, serves every turn of the bridge: it outlives each
// turn's acpx, and the bridge counts as alive by its session, not by its
// last turn's acpx. The bridge's end closes the session and ends the owner.
// Without named sessions, the bridge ends with its turn's acpx.
TEST_F(OpenClawBridgeTest, TheSessionsOwnerServesEveryTurnAndGoesWithTheBridge) {
  testing::FakeAcpAgent fake("owner_once 300\n" + std::string(kSessionLine) + R"(
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
)");
  fake.sessions_script(R"(out {"action":"session_ensured","name":"n"})"
                       "\n");
  OpenClawBridge bridge = bridge_for(fake);
  const std::string name = bridge.acpx_session_name;
  EXPECT_FALSE(openclaw_bridge_ended(bridge));
  for (const char* prompt : {"first", "second", "third"}) {
    SCOPED_TRACE(prompt);
    auto started = start(bridge, turn(prompt), fake.workspace());
    ASSERT_TRUE(started.ok()) << started.error().full();
    auto outcome = run(drain_events(bridge, *started));
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_TRUE(std::holds_alternative<Completed>(outcome.events.back()));
    EXPECT_EQ(run(exit_of(bridge)).status_code, std::optional<int>(0));
    EXPECT_FALSE(openclaw_bridge_ended(bridge));
    ASSERT_NE(fake.owner(), 0);
    EXPECT_TRUE(process_runs(fake.owner()));
  }
  // Every acpx command of the bridge carries one tag, which the owner inherits.
  const std::string tag = fake.env().at(std::string(platform::kLineageVariable));
  EXPECT_EQ(tag, bridge.lineage);
  run([&]() -> asio::awaitable<void> { co_await shutdown_openclaw(bridge, 2s); }());
  EXPECT_FALSE(process_runs(fake.owner()));
  EXPECT_EQ(fake.sessions_argv(),
            (std::vector<std::string>{"--cwd", fake.workspace().string(), "--format", "json",
                                      "--approve-all", "openclaw", "sessions", "close", name}));

  testing::FakeAcpAgent one_shot(std::string(kSessionLine) + R"(
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
)");
  OpenClawBridge exec_bridge = bridge_for(one_shot);
  auto started = start(exec_bridge, turn("only"), one_shot.workspace());
  ASSERT_TRUE(started.ok()) << started.error().full();
  (void)run(drain_events(exec_bridge, *started));
  (void)run(exit_of(exec_bridge));
  EXPECT_TRUE(openclaw_bridge_ended(exec_bridge));
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::openclaw
