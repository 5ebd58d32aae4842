// The Codex bridge against the scripted fake app server: real processes,
// real pipes; long waits on an injected clock.
#include "agents/codex/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/core/event_helpers.h"
#include "agents/core/output_line_cap.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/kill_words.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::codex {
namespace {
namespace bridge_t {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;
using agent::AgentEvent;
using async::test::run;

// A folder with the fake installed as `codex`, its script and its record.
struct FakeCodex {
  explicit FakeCodex(const std::string& script)
      : program_(testing::install_fake(FAKE_CODEX, dir.path(), "codex")) {
    std::filesystem::create_directories(workspace());
    testing::write_file(dir / "script", script);
  }
  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path workspace() const { return dir / "work space"; }

  std::vector<Json> record() const {
    std::vector<Json> out;
    std::ifstream in(dir / "record");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    for (const auto& r : record()) {
      if (r.contains("stdin")) out.push_back(r["stdin"]);
    }
    return out;
  }
  bool recorded(const std::string& key) const {
    for (const auto& r : record()) {
      if (r.contains(key)) return true;
    }
    return false;
  }

  testing::TempDir dir;
  std::filesystem::path program_;
};

// The handshake a well-behaved app server goes through.
constexpr const char* kHandshake =
    "expect initialize {\"result\":{\"userAgent\":\"fake\"}}\n"
    "expect initialized\n"
    "expect thread/start {\"result\":{\"thread\":{\"id\":\"th-1\"}}}\n";

Result<CodexAppServer> spawn_fake(async::Runtime& rt, const FakeCodex& fake,
                                  const agent::AgentLaunchEnv& env = {},
                                  std::optional<std::string> model = std::nullopt,
                                  std::optional<std::string> effort = std::nullopt) {
  return spawn_codex_app_server(fake.program(), fake.workspace(), env, std::move(model),
                                std::move(effort), rt.get_executor());
}

// Events until the turn's final one (answering approvals with `decision`), or
// until the output ends.
asio::awaitable<std::vector<AgentEvent>> run_turn(
    CodexAppServer& server, CodexTurnState& state,
    cloud::ApprovalDecision decision = cloud::ApprovalDecision::Accept) {
  std::vector<AgentEvent> events;
  for (;;) {
    auto batch = co_await codex_next_events(server, state);
    if (!batch) co_return events;
    for (auto& ev : *batch) {
      if (auto* a = std::get_if<agent::ApprovalRequestEvent>(&ev)) {
        Status sent = co_await codex_send_approval_decision(server, a->approval_id, decision);
        EXPECT_TRUE(sent.ok());
      }
      bool final =
          std::holds_alternative<agent::Completed>(ev) || std::holds_alternative<agent::Failed>(ev);
      events.push_back(std::move(ev));
      if (final) co_return events;
    }
  }
}

std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(agent::agent_event_kind(ev));
  return out;
}

agent::AgentTurn turn_of(std::string prompt, std::optional<std::string> model = std::nullopt) {
  return agent::AgentTurn{std::move(prompt), std::move(model), util::Uuid::new_v4()};
}

asio::awaitable<std::optional<agent::ExitSnapshot>> exit_of(CodexAppServer& server) {
  std::function<bool(const std::optional<agent::ExitSnapshot>&)> present =
      [](const std::optional<agent::ExitSnapshot>& v) { return v.has_value(); };
  auto v = co_await server.process.handles.exit.wait_for(std::move(present));
  if (!v) co_return std::nullopt;
  co_return *v;
}

// The next batch that holds events (the turn start's response gives none).
asio::awaitable<std::optional<agent::AgentEventBatch>> next_events(CodexAppServer& server,
                                                                   CodexTurnState& state) {
  for (;;) {
    auto batch = co_await codex_next_events(server, state);
    if (!batch || !batch->empty()) co_return batch;
  }
}

TEST(CodexBridge, FullTurnsThenGracefulShutdown) {
  // SIGTERM is ignored so the exit shows the end of input was seen.
  FakeCodex fake(std::string("ignore_sigterm\nstderr codex warming up\n") + kHandshake +
                 "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n"
                 R"(emit {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"t1"}}}
emit {"method":"item/started","params":{"threadId":"th-1","turnId":"t1","item":{"type":"commandExecution","id":"c1","status":"inProgress","command":"ls -la","cwd":"/w"}}}
emit {"method":"thread/status/changed","params":{"threadId":"th-1","status":{"type":"active","activeFlags":["waitingOnApproval"]}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"threadId":"th-1","turnId":"t1","itemId":"c1","command":"ls -la","cwd":"/w"}}
expect_reply 0
emit {"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":0}}
emit {"method":"item/completed","params":{"threadId":"th-1","turnId":"t1","item":{"type":"commandExecution","id":"c1","status":"completed"}}}
emit {"id":40,"method":"execCommand","params":{}}
expect_reply 40
emit {"method":"item/fileChange/requestApproval","id":"fc-req","params":{"threadId":"th-1","turnId":"t1","approvalId":"fc-1","reason":"edit"}}
expect_reply "fc-req"
emit {"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"t1","tokenUsage":{"total":{"inputTokens":5,"outputTokens":2,"totalTokens":7}}}}
emit {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"completed","error":null}}}
expect turn/start {"result":{}}
emit {"method":"turn/completed","params":{"conclusion":"success","done":{"second":true}}}
)");
  testing::write_file(fake.dir / "token", "tok-123\n");
  agent::AgentLaunchEnv env;
  env.codex_home = fake.dir / "home";
  env.path_prepend = fake.dir / "tools";
  env.model_token_file = fake.dir / "token";

  async::Runtime rt(3);
  util::log::CaptureSink logs;
  auto spawned = spawn_fake(rt, fake, env, "gpt-default", "high");
  ASSERT_TRUE(spawned.ok()) << spawned.error().full();
  CodexAppServer server = std::move(*spawned);
  const agent::AgentTurn first = turn_of("list the files");
  const agent::AgentTurn second = turn_of("and again", "gpt-override");

  auto body = [&]() -> asio::awaitable<void> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, first);
    EXPECT_TRUE(state.ok()) << state.error().full();
    if (!state.ok()) co_return;
    EXPECT_EQ(state->thread_id, "th-1");
    EXPECT_EQ(state->model, "gpt-default");
    EXPECT_EQ(state->run_id, first.run_id);
    auto events = co_await run_turn(server, *state);
    // One approval per server request: the waitingOnApproval status before
    // the request is only a status.
    std::vector<std::string> expected = {"turn/started",           "item/started",
                                         "thread/status/changed",  "approval/request",
                                         "serverRequest/resolved", "item/completed",
                                         "approval/request",       "thread/tokenUsage/updated",
                                         "run/completed"};
    EXPECT_EQ(kinds(events), expected);
    if (events.size() != expected.size()) co_return;
    auto& command = std::get<agent::ApprovalRequestEvent>(events[3]);
    EXPECT_EQ(command.kind, cloud::ApprovalKind::CommandExecution);
    EXPECT_EQ(command.params["itemId"], "c1");
    EXPECT_EQ(std::get<agent::ApprovalRequestEvent>(events[6]).approval_id, "fc-1");
    EXPECT_EQ(agent::extract_token_usage(std::get<agent::RawEvent>(events[7]).params),
              (cloud::TokenUsage{5, 2, 7}));
    EXPECT_EQ(std::get<agent::Completed>(events[8]).payload["conclusion"], "success");
    // The refused server request made a frame without events; the turn/start
    // answer was the turn start's own.
    EXPECT_EQ(state->events_seen, 10u);
    EXPECT_TRUE(server.approval_requests.empty());
    EXPECT_FALSE(server.open_turn_id);

    auto again = co_await start_codex_bridge(fake.workspace(), server, second);
    EXPECT_TRUE(again.ok());
    if (!again.ok()) co_return;
    EXPECT_EQ(again->events_seen, 0u);
    EXPECT_EQ(again->model, "gpt-override");
    auto events2 = co_await run_turn(server, *again);
    // The response to turn/start came first and gave no event.
    EXPECT_EQ(events2, (std::vector<AgentEvent>{agent::Completed{{{"second", true}}}}));

    co_await shutdown_codex(server, 5s);
    auto snap = co_await exit_of(server);
    EXPECT_TRUE(snap && snap->status_code == 0);
    EXPECT_FALSE(co_await codex_next_frame(server));

    // Thread start and handshake were sent once; ids count up from 1.
    std::vector<std::string> lines = fake.stdin_lines();
    std::vector<std::string> sent = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"korvel","version":"0.1.23-rc.7"}}})",
        R"({"jsonrpc":"2.0","method":"initialized","params":null})",
        R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":)" +
            Json(fake.workspace().string()).dump() +
            R"(,"model":"gpt-default","sandbox":"workspace-write","approvalPolicy":"untrusted"}})",
        R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"list the files"}],"model":"gpt-default","effort":"high"}})",
        R"({"jsonrpc":"2.0","id":0,"result":{"decision":"accept"}})",
        R"({"jsonrpc":"2.0","id":40,"error":{"code":-32601,"message":"method not found: execCommand"}})",
        R"({"jsonrpc":"2.0","id":"fc-req","result":{"decision":"accept"}})",
        R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"and again"}],"model":"gpt-override","effort":"high"}})",
    };
    EXPECT_EQ(lines, sent);
  };
  run(rt, body());

  EXPECT_TRUE(fake.recorded("stdin_eof"));
  Json start = fake.record().at(0);
  EXPECT_EQ(start["argv"], Json::array({"app-server"}));
  EXPECT_EQ(start["cwd"], fake.workspace().string());
#ifndef _WIN32
  // A process group of its own (on Windows a job, which the fake cannot see).
  EXPECT_EQ(start["pgid"], start["pid"]);
#endif
  const Json& e = start["env"];
  EXPECT_EQ(e["KORVEL_CODEX_HOME"], (fake.dir / "home").string());
  EXPECT_EQ(e["CODEX_HOME"], (fake.dir / "home").string());
  EXPECT_EQ(e["KORVEL_AGENT_PATH_PREPEND"], (fake.dir / "tools").string());
  EXPECT_EQ(e["KORVEL_MODEL_TOKEN_FILE"], (fake.dir / "token").string());
  EXPECT_EQ(e["KORVEL_GATEWAY_TOKEN"], "tok-123");
#ifdef _WIN32
  constexpr char kPathListSeparator = ';';
#else
  constexpr char kPathListSeparator = ':';
#endif
  EXPECT_TRUE(
      e["PATH"].get<std::string>().starts_with((fake.dir / "tools").string() + kPathListSeparator));

  EXPECT_TRUE(logs.contains("DEBUG codex.stderr: codex warming up"));
  EXPECT_TRUE(logs.contains("DEBUG korvel::codex::app_server: codex exited gracefully"));
  EXPECT_FALSE(logs.contains("tok-123"));
}

TEST(CodexBridge, StartFailures) {
  struct Case {
    std::string script;
    std::string error;
    bool jump_time = false;  // sleeps end at once on the injected clock
  };
  const Case cases[] = {
      {"expect initialize {\"error\":{\"code\":-32000,\"message\":\"not today\"}}\n",
       "codex rpc error -32000: not today"},
      {"expect initialize {\"result\":{}}\nexpect initialized\n"
       "expect thread/start {\"result\":{\"threadId\":5}}\n",
       "thread/start missing threadId"},
      {"expect initialize {\"result\":{}}\nexpect initialized\n"
       "expect thread/start {\"result\":{\"thread\":{}}}\n",
       "thread/start missing threadId"},
      // Reads the request first, so the write cannot meet a closed pipe.
      {"expect initialize\nemit {\"jsonrpc\":\"2.0\",\"method\":\"early\"}\nexit 2\n",
       "codex stdout closed while awaiting response"},
      // Never answered: the 15 s deadline passes on the injected clock.
      {"ignore_eof\nhang\n", "codex response timed out", true},
  };
  for (const auto& c : cases) {
    FakeCodex fake(c.script);
    async::Runtime rt(3);
    async::ManualClock clock;
    async::ScopedClock use(clock);
    clock.set_auto_advance(c.jump_time);
    auto spawned = spawn_fake(rt, fake);
    ASSERT_TRUE(spawned.ok());
    CodexAppServer server = std::move(*spawned);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
      std::string error = state.ok() ? "" : state.error().full();
      co_await shutdown_codex(server, 1s);
      co_return error;
    };
    EXPECT_EQ(run(rt, body()), c.error) << c.script;
    EXPECT_FALSE(server.thread_id);
  }
}

TEST(CodexBridge, HandshakeIsRetriedAfterFailure) {
  FakeCodex fake(
      "expect initialize {\"error\":{\"code\":1,\"message\":\"busy\"}}\n"
      "expect initialize {\"result\":{}}\nexpect initialized\n"
      "expect thread/start {\"result\":{\"threadId\":\"th-9\"}}\n");
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<void> {
    auto first = co_await codex_start_thread(server, fake.workspace());
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(server.initialized);
    auto second = co_await codex_start_thread(server, fake.workspace());
    EXPECT_TRUE(second.ok() && *second == "th-9");
    auto third = co_await codex_start_thread(server, fake.workspace());
    EXPECT_TRUE(third.ok() && *third == "th-9");
    co_await shutdown_codex(server, 5s);
  };
  run(rt, body());
  // The third call sent nothing.
  EXPECT_EQ(fake.stdin_lines().size(), 4u);
}

TEST(CodexBridge, FailedTurn) {
  FakeCodex fake(
      std::string(kHandshake) + "expect turn/start {\"result\":{}}\n" +
      R"(emit {"jsonrpc":"2.0","method":"error","params":{"willRetry":true,"error":{"message":"retrying"}}}
emit {"jsonrpc":"2.0","method":"error","params":{"error":{"message":"model overloaded"}}}
)");
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<std::vector<AgentEvent>> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return std::vector<AgentEvent>{};
    auto events = co_await run_turn(server, *state);
    co_await shutdown_codex(server, 5s);
    co_return events;
  };
  auto events = run(rt, body());
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"error", "run/failed"}));
  EXPECT_EQ(events[1],
            AgentEvent(agent::Failed{"model overloaded", cloud::FailureReason::Internal}));
}

TEST(CodexBridge, CrashEndsTheEventStream) {
  FakeCodex fake(std::string(kHandshake) +
                 "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n" +
                 "emit {\"jsonrpc\":\"2.0\",\"method\":\"turn/started\",\"params\":{}}\n"
                 "stderr panicked at the disco\n"
                 "exit 17\n");
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<void> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return;
    auto events = co_await run_turn(server, *state);
    EXPECT_EQ(kinds(events), std::vector<std::string>{"turn/started"});
    auto snap = co_await exit_of(server);
    EXPECT_TRUE(snap && snap->status_code == 17);
    // Writing to the dead process fails instead of killing us.
    Status interrupted = co_await codex_turn_interrupt(server);
    EXPECT_FALSE(interrupted.ok());
    auto tail = server.process.handles.stderr_tail;
    auto guard = co_await tail->lock();
    EXPECT_EQ(guard->lines, std::deque<std::string>{"panicked at the disco"});
  };
  run(rt, body());
}

TEST(CodexBridge, InterruptSendsTurnInterrupt) {
  FakeCodex fake(std::string(kHandshake) +
                 "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n" +
                 R"(emit {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"t1"}}}
expect turn/interrupt {"result":{}}
emit {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"interrupted","error":null}}}
)");
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<void> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return;
    auto first = co_await next_events(server, *state);
    EXPECT_TRUE(first && first->size() == 1);
    Status sent = co_await codex_turn_interrupt(server);
    EXPECT_TRUE(sent.ok());
    auto events = co_await run_turn(server, *state);
    EXPECT_EQ(events, (std::vector<AgentEvent>{agent::Failed{"turn ended with status=interrupted",
                                                             cloud::FailureReason::Internal}}));
    EXPECT_FALSE(server.open_turn_id);
    co_await shutdown_codex(server, 5s);
  };
  run(rt, body());
  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":4,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"t1"}})");
}

// The app server goes quiet mid-turn, ignores the end of its input and
// SIGTERM, and a grandchild holds its stdout: the caller's stall limit fires,
// shutdown waits its grace on the injected clock, then kills the group, which
// also ends the event stream.
TEST(CodexBridge, StallThenForcedShutdown) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kSignals);
  FakeCodex fake(std::string("ignore_sigterm\nignore_eof\n") + kHandshake +
                 "expect turn/start {\"result\":{}}\n"
                 "grandchild 600000\n"
                 "emit {\"jsonrpc\":\"2.0\",\"method\":\"turn/started\",\"params\":{}}\n"
                 "hang\n");
  async::Runtime rt(3);
  async::ManualClock clock;
  async::ScopedClock use(clock);
  util::log::CaptureSink logs;
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return;
    auto first = co_await next_events(server, *state);
    EXPECT_TRUE(first && first->size() == 1);

    clock.set_auto_advance(true);
    auto stalled = co_await async::with_timeout(codex_next_events(server, *state), 300s);
    EXPECT_FALSE(stalled);
    clock.set_auto_advance(false);

    // Move time past the grace only once the fake has seen SIGTERM.
    auto advance = [&]() -> asio::awaitable<void> {
      auto seen = [&] { return fake.recorded("sigterm"); };
      EXPECT_TRUE(co_await async::test::eventually(seen));
      auto sleeping = [&] { return clock.sleeper_count() > 0; };
      EXPECT_TRUE(co_await async::test::eventually(sleeping));
      clock.advance(5s);
    };
    auto advancer = async::spawn(ex, advance());
    co_await shutdown_codex(server, 5s);
    co_await advancer.join();
    auto snap = co_await exit_of(server);
    EXPECT_TRUE(snap && !snap->status_code);
    // The grandchild went with the group, so stdout is closed.
    EXPECT_FALSE(co_await codex_next_frame(server));
  };
  run(rt, body());
  EXPECT_TRUE(logs.contains("WARN korvel::codex::app_server: codex did not exit within grace; " +
                            testing::kKillSending));
  EXPECT_FALSE(logs.contains("exited gracefully"));
}

// Against `serve`, the fake that acts as the real app server was seen to: no
// "jsonrpc" in what it writes, approvals as server requests with ids from 0
// that wait for a response to that id, an interrupt that needs the thread and
// turn ids, and a failed turn's own turn/completed after its "error".
struct ServedTurn {
  std::vector<AgentEvent> events;
  bool finished = false;  // within the bound, not stuck
};

class ServedCodex : public ::testing::Test {
 protected:
  ServedCodex() {
    auto spawned = spawn_fake(rt, fake);
    if (!spawned.ok()) throw std::runtime_error(spawned.error().full());
    server.emplace(std::move(*spawned));
  }
  ~ServedCodex() override {
    auto stop = [&]() -> asio::awaitable<void> { co_await shutdown_codex(*server, 5s); };
    run(rt, stop());
  }

  // Starts a turn and runs it to its end, answering approvals with `decision`.
  // A turn that hangs (an approval the server never takes) ends the bound.
  ServedTurn turn(const std::string& prompt,
                  cloud::ApprovalDecision decision = cloud::ApprovalDecision::Accept) {
    return run(rt, [&]() -> asio::awaitable<ServedTurn> {
      auto state = co_await start_codex_bridge(fake.workspace(), *server, turn_of(prompt));
      EXPECT_TRUE(state.ok()) << state.error().full();
      if (!state.ok()) co_return ServedTurn{};
      auto events = co_await async::with_timeout(run_turn(*server, *state, decision), 15s,
                                                 async::RealClock::instance());
      if (!events) co_return ServedTurn{};
      co_return ServedTurn{std::move(*events), true};
    }());
  }

  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (const auto& r : fake.record()) {
      if (r.contains("marker")) out.push_back(r["marker"]);
    }
    return out;
  }

  FakeCodex fake{"serve\n"};
  async::Runtime rt{3};
  std::optional<CodexAppServer> server;
};

std::size_t approvals_in(const std::vector<AgentEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const AgentEvent& e) {
    return std::holds_alternative<agent::ApprovalRequestEvent>(e);
  });
}

std::string reply_text(const std::vector<AgentEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<agent::RawEvent>(&e);
        r && r->method == "item/agentMessage/delta") {
      text += r->params.value("delta", "");
    }
  }
  return text;
}

TEST_F(ServedCodex, EachApprovalRequestIsAnsweredWithItsOwnResponse) {
  struct Case {
    cloud::ApprovalDecision decision;
    std::string reply;
    std::string wire;
  } cases[] = {
      {cloud::ApprovalDecision::Accept, "ran it",
       R"({"jsonrpc":"2.0","id":0,"result":{"decision":"accept"}})"},
      {cloud::ApprovalDecision::Decline, "not run",
       R"({"jsonrpc":"2.0","id":1,"result":{"decision":"decline"}})"},
      {cloud::ApprovalDecision::AcceptForSession, "ran it",
       R"({"jsonrpc":"2.0","id":2,"result":{"decision":"acceptForSession"}})"},
  };
  for (const auto& c : cases) {
    ServedTurn t = turn("run: touch x", c.decision);
    ASSERT_TRUE(t.finished) << c.wire;
    EXPECT_EQ(approvals_in(t.events), 1u) << c.wire;
    EXPECT_EQ(reply_text(t.events), c.reply);
    EXPECT_TRUE(std::holds_alternative<agent::Completed>(t.events.back()));
    auto lines = fake.stdin_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.wire), lines.end()) << c.wire;
  }
  EXPECT_TRUE(server->approval_requests.empty());
  EXPECT_TRUE(markers().empty()) << markers().front();

  // A decision for an approval the server did not ask for goes nowhere.
  Status stray =
      run(rt, codex_send_approval_decision(*server, "ap-x", cloud::ApprovalDecision::Accept));
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().message(), "codex has no pending approval request ap-x");
}

TEST_F(ServedCodex, InterruptNamesTheTurnAndTheNextTurnRunsOnItsOwn) {
  auto interrupted = run(rt, [&]() -> asio::awaitable<std::vector<AgentEvent>> {
    auto state = co_await start_codex_bridge(fake.workspace(), *server, turn_of("slow"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return std::vector<AgentEvent>{};
    EXPECT_EQ(state->turn_id, "turn-1");
    Status stopped = co_await codex_turn_interrupt(*server);
    EXPECT_TRUE(stopped.ok()) << stopped.error().full();
    co_return co_await run_turn(*server, *state);
  }());
  ASSERT_FALSE(interrupted.empty());
  EXPECT_EQ(interrupted.back(), AgentEvent(agent::Failed{"turn ended with status=interrupted",
                                                         cloud::FailureReason::Internal}));
  // Nothing open: nothing to interrupt, nothing sent.
  const auto sent_before = fake.stdin_lines().size();
  EXPECT_TRUE(run(rt, codex_turn_interrupt(*server)).ok());
  EXPECT_EQ(fake.stdin_lines().size(), sent_before);

  ServedTurn next = turn("hello");
  ASSERT_TRUE(next.finished);
  EXPECT_EQ(reply_text(next.events), "hello");
  EXPECT_TRUE(std::holds_alternative<agent::Completed>(next.events.back()));
  EXPECT_TRUE(markers().empty()) << markers().front();
}

// The failed turn ends for us on its "error"; its own turn/completed comes
// after. It must not end the next turn.
TEST_F(ServedCodex, AFailedTurnsLeftoversStayWithIt) {
  ServedTurn failed = turn("fail");
  ASSERT_TRUE(failed.finished);
  EXPECT_EQ(failed.events.back(),
            AgentEvent(agent::Failed{"stream disconnected before completion: mock model failure",
                                     cloud::FailureReason::Internal}));
  EXPECT_EQ(server->open_turn_id, std::optional<std::string>("turn-1"));

  ServedTurn next = turn("hello");
  ASSERT_TRUE(next.finished);
  EXPECT_EQ(reply_text(next.events), "hello");
  EXPECT_TRUE(std::holds_alternative<agent::Completed>(next.events.back()));
  auto usage = std::find_if(next.events.begin(), next.events.end(), [](const AgentEvent& e) {
    const auto* r = std::get_if<agent::RawEvent>(&e);
    return r && r->method == "thread/tokenUsage/updated";
  });
  ASSERT_NE(usage, next.events.end());
  EXPECT_EQ(agent::extract_token_usage(std::get<agent::RawEvent>(*usage).params),
            (cloud::TokenUsage{5, 2, 7}));
  EXPECT_TRUE(markers().empty()) << markers().front();
}

TEST_F(ServedCodex, ARequestBeforeTheHandshakeIsRefused) {
  auto answer = run(rt, [&]() -> asio::awaitable<Result<Json>> {
    auto id = co_await codex_send_request(*server, "thread/start", "{}");
    if (!id.ok()) co_return Err(std::move(id).error());
    co_return co_await codex_await_response(*server, *id, 10s);
  }());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "codex rpc error -32600: Not initialized");
}

// The interrupt's answer is awaited: a refusal or silence is the caller's
// error, not a success while the turn runs on.
TEST(CodexBridge, AnInterruptThatFailsSaysWhy) {
  struct Case {
    std::string answer;  // the fake's answer to turn/interrupt; empty: none
    std::string error;
  } cases[] = {
      {R"({"error":{"code":-32600,"message":"Invalid request: missing field `turnId`"}})",
       "codex rpc error -32600: Invalid request: missing field `turnId`"},
      {"", "codex response timed out"},
  };
  for (const auto& c : cases) {
    FakeCodex fake(
        std::string(kHandshake) + "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n" +
        "emit "
        "{\"method\":\"turn/"
        "started\",\"params\":{\"threadId\":\"th-1\",\"turn\":{\"id\":\"t1\"}}}\n" +
        (c.answer.empty() ? "ignore_eof\nhang\n" : "expect turn/interrupt " + c.answer + "\n"));
    async::Runtime rt(3);
    async::ManualClock clock;
    async::ScopedClock use(clock);
    auto spawned = spawn_fake(rt, fake);
    ASSERT_TRUE(spawned.ok());
    CodexAppServer server = std::move(*spawned);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
      EXPECT_TRUE(state.ok());
      clock.set_auto_advance(c.answer.empty());  // a silent server's bound passes at once
      Status stopped = co_await codex_turn_interrupt(server);
      clock.set_auto_advance(false);
      co_await shutdown_codex(server, 0s);
      co_return stopped.ok() ? "" : stopped.error().message();
    };
    EXPECT_EQ(run(rt, body()), c.error);
  }
}

TEST(CodexBridge, SpawnFromSection) {
  FakeCodex fake("");
  async::Runtime rt(2);
  config::CodexSection section;
  section.binary = fake.program().string();
  section.model_default = "m-default";
  section.effort_default = "low";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "m-default"}, {"", "m-default"}, {"m-given", "m-given"}};
  for (const auto& [given, model] : cases) {
    auto spawned = spawn_codex_for_section(section, given, fake.workspace(), rt.get_executor());
    ASSERT_TRUE(spawned.ok());
    EXPECT_EQ(spawned->default_model, model);
    EXPECT_EQ(spawned->effort, "low");
    EXPECT_FALSE(spawned->initialized);
    EXPECT_EQ(spawned->take_request_id(), 1u);
    auto stop = [&]() -> asio::awaitable<void> { co_await shutdown_codex(*spawned, 5s); };
    run(rt, stop());
  }
}

TEST(CodexBridge, SpawnFailure) {
  async::Runtime rt(1);
  testing::TempDir dir;
  auto spawned = spawn_codex_app_server(dir / "missing-codex", dir.path(), {}, std::nullopt,
                                        std::nullopt, rt.get_executor());
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().message(), "spawning codex subprocess");
  EXPECT_FALSE(spawned.error().causes().empty());
}

// Hostile app servers: each line here once cost a whole turn, a full time-out
// or gigabytes. The turn must go on past the line, or fail at once and say why:
// a line cut by the cap may have been the turn's completion, so the output
// ends there.
TEST(CodexBridge, HostileLinesMidTurnCostOnlyThemselves) {
  const std::string completed =
      R"(emit {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"t1","status":"completed","error":null}}})"
      "\n";
  struct Case {
    const char* what;
    std::string lines;
    bool completes;  // else the output ends at the line, and with it the turn
  };
  const Case cases[] = {
      // 17 MiB in all; the cut at 16 MiB falls inside a two-byte character.
      {"a line over the cap cut inside a character",
       "emit_repeated 8650752 {\"method\":\"big\",\"params\":\"a\t\xc3\xa9\t\"}\n", false},
      {"a line that is not UTF-8", "emit_bytes 7b226d6574686f64223a22ff227d\n", true},
      // Nobody can answer it: declined at once, never offered.
      {"an approval request with a null id",
       R"(emit {"method":"item/commandExecution/requestApproval","id":null,"params":{"threadId":"th-1","turnId":"t1","command":"ls"}})"
       "\nexpect_reply null\n",
       true},
  };
  for (const auto& c : cases) {
    FakeCodex fake(std::string(kHandshake) +
                   "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n" + c.lines +
                   completed);
    async::Runtime rt(3);
    util::log::CaptureSink logs;
    auto spawned = spawn_fake(rt, fake);
    ASSERT_TRUE(spawned.ok());
    CodexAppServer server = std::move(*spawned);
    auto body = [&]() -> asio::awaitable<std::vector<AgentEvent>> {
      auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
      EXPECT_TRUE(state.ok()) << state.error().full();
      if (!state.ok()) co_return std::vector<AgentEvent>{};
      auto events = co_await run_turn(server, *state);
      co_await shutdown_codex(server, 5s);
      co_return events;
    };
    auto events = run(rt, body());
    if (c.completes) {
      ASSERT_FALSE(events.empty()) << c.what;
      EXPECT_TRUE(std::holds_alternative<agent::Completed>(events.back())) << c.what;
    } else {
      for (const auto& ev : events) {
        EXPECT_FALSE(std::holds_alternative<agent::Completed>(ev)) << c.what;
      }
      EXPECT_TRUE(logs.contains(agent::kAgentLineOverCap)) << c.what;
    }
    for (const auto& ev : events) {
      EXPECT_FALSE(std::holds_alternative<agent::ApprovalRequestEvent>(ev)) << c.what;
    }
    EXPECT_FALSE(logs.lines().empty()) << c.what;  // each skip or refusal is told
  }
  // The null id's decline as written.
  FakeCodex fake(std::string(kHandshake) +
                 "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n" + cases[2].lines +
                 completed);
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<void> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    if (state.ok()) (void)co_await run_turn(server, *state);
    co_await shutdown_codex(server, 5s);
  };
  run(rt, body());
  auto lines = fake.stdin_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":null,"result":{"decision":"decline"}})"),
            lines.end());
}

// A line over 1 MiB (within the cap) is decoded away from the worker threads
// and arrives whole.
TEST(CodexBridge, ALargeLineWithinTheCapArrivesWhole) {
  FakeCodex fake(
      std::string(kHandshake) +
      "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n"
      "emit_repeated 1600000 {\"method\":\"item/agentMessage/delta\",\"params\":{"
      "\"turnId\":\"t1\",\"delta\":\"\tx\t\"}}\n"
      R"(emit {"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed","error":null}}})"
      "\n");
  async::Runtime rt(3);
  auto spawned = spawn_fake(rt, fake);
  ASSERT_TRUE(spawned.ok());
  CodexAppServer server = std::move(*spawned);
  auto body = [&]() -> asio::awaitable<std::vector<AgentEvent>> {
    auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
    EXPECT_TRUE(state.ok());
    if (!state.ok()) co_return std::vector<AgentEvent>{};
    auto events = co_await run_turn(server, *state);
    co_await shutdown_codex(server, 5s);
    co_return events;
  };
  auto events = run(rt, body());
  ASSERT_EQ(events.size(), 2u);
  const auto& delta = std::get<agent::RawEvent>(events[0]);
  EXPECT_EQ(delta.params["delta"].get<std::string>().size(), 1600000u);
}

TEST(CodexBridge, HostileAnswersToTurnStart) {
  struct Case {
    const char* what;
    std::string lines;
    std::string error_prefix;  // "" for a turn that starts
  };
  const Case cases[] = {
      {"an id written as 3.0",
       "expect turn/start\nemit {\"id\":3.0,\"result\":{\"turn\":{\"id\":\"t1\"}}}\n", ""},
      {"an error code out of range",
       "expect turn/start {\"error\":{\"code\":99999999999999999999,\"message\":\"x\"}}\n",
       "codex rpc error (unreadable): {\"code\":"},
      {"an error code that is not an integer",
       "expect turn/start {\"error\":{\"code\":\"E1\",\"message\":\"x\"}}\n",
       R"(codex rpc error (unreadable): {"code":"E1","message":"x"})"},
      {"an error that is a text", "expect turn/start {\"error\":\"overloaded\"}\n",
       R"(codex rpc error (unreadable): "overloaded")"},
      // A flood instead of the answer.
      {"many notifications",
       "expect turn/start\nflood 20000 {\"method\":\"noise\",\"params\":{\"threadId\":\"th-1\"}}\n",
       "codex sent too much while a response was awaited (10001 frames"},
  };
  for (const auto& c : cases) {
    FakeCodex fake(std::string("ignore_eof\n") + kHandshake + c.lines + "hang\n");
    async::Runtime rt(3);
    auto spawned = spawn_fake(rt, fake);
    ASSERT_TRUE(spawned.ok());
    CodexAppServer server = std::move(*spawned);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
      std::string error = state.ok() ? "" : state.error().full();
      co_await shutdown_codex(server, 1s);
      co_return error;
    };
    std::string error = run(rt, body());
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.what << ": " << error;
    }
    EXPECT_TRUE(server.backlog.empty()) << c.what;
  }
}

TEST(CodexBridge, AKnownThreadIsResumedAndANewOneStartedOnlyWhenThatFails) {
  struct Case {
    const char* what;
    const char* resume_answer;
    const char* thread;  // the thread the turn runs on
    bool notice;         // the turn's first events say the resume failed
  };
  const Case cases[] = {
      {"resumed", R"({"result":{"thread":{"id":"th-old"}}})", "th-old", false},
      {"refused", R"({"error":{"code":-32600,"message":"no rollout found for thread id th-old"}})",
       "th-1", true},
      {"answered without a thread", R"({"result":{}})", "th-1", true},
  };
  for (const auto& c : cases) {
    std::string script =
        "expect initialize {\"result\":{}}\nexpect initialized\n"
        "expect thread/resume " +
        std::string(c.resume_answer) + "\n";
    if (!std::string_view(c.thread).starts_with("th-old")) {
      script += "expect thread/start {\"result\":{\"thread\":{\"id\":\"th-1\"}}}\n";
    }
    script +=
        "expect turn/start {\"result\":{\"turn\":{\"id\":\"t1\"}}}\n"
        R"(emit {"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed","error":null}}})"
        "\n";
    FakeCodex fake(script);
    async::Runtime rt(3);
    auto spawned = spawn_fake(rt, fake);
    ASSERT_TRUE(spawned.ok());
    CodexAppServer server = std::move(*spawned);
    server.resume_thread_id = "th-old";
    auto body = [&]() -> asio::awaitable<std::vector<AgentEvent>> {
      auto state = co_await start_codex_bridge(fake.workspace(), server, turn_of("x"));
      EXPECT_TRUE(state.ok()) << c.what << ": " << state.error().full();
      if (!state.ok()) co_return std::vector<AgentEvent>{};
      EXPECT_EQ(state->thread_id, c.thread) << c.what;
      auto events = co_await run_turn(server, *state);
      co_await shutdown_codex(server, 5s);
      co_return events;
    };
    auto events = run(rt, body());
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_TRUE(std::holds_alternative<agent::Completed>(events.back())) << c.what;
    const auto* first = std::get_if<agent::RawEvent>(&events.front());
    bool noticed = first != nullptr && first->method == "korvel/threadResumeFailed";
    EXPECT_EQ(noticed, c.notice) << c.what;
    if (noticed) {
      EXPECT_TRUE(first->params["message"].get<std::string>().starts_with(
          "could not resume codex thread th-old: "))
          << first->params.dump();
    }
    auto lines = fake.stdin_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        lines[2],
        R"({"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"threadId":"th-old","cwd":)" +
            Json(fake.workspace().string()).dump() +
            R"(,"sandbox":"workspace-write","approvalPolicy":"untrusted"}})")
        << c.what;
  }
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::codex
