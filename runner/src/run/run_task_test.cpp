#include "run/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "config/paths.h"
#include "run/approval_router.h"
#include "run/context_refresh.h"
#include "run/event_mirror.h"
#include "run/history.h"
#include "run/recovery.h"
#include "run/run_test_support.h"
#include "run/runs_index.h"
#include "run/work_outcome.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/git_fixture.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/pool.h"
#include "workspace/startup.h"

namespace korvel::run {
namespace {

using namespace std::chrono_literals;
using test::run_on;
using ::testing::HasSubstr;
using Msg = cloud::ClientMsg;

// The tags of the messages a run sent, in order, with consecutive run_events
// folded into one entry.
std::vector<std::string> tags(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    std::string t(m.tag());
    if (t == "run_events" && !out.empty() && out.back() == t) continue;
    out.push_back(t);
  }
  return out;
}

template <typename T>
const T* find_msg(const std::vector<Msg>& msgs) {
  for (const auto& m : msgs) {
    if (const T* v = m.get_if<T>()) return v;
  }
  return nullptr;
}

template <typename T>
std::size_t count_msg(const std::vector<Msg>& msgs) {
  std::size_t n = 0;
  for (const auto& m : msgs) n += m.is<T>();
  return n;
}

// The history lines with every time (the entries' own and the agent's) replaced by "<ts>".
std::string normalised_history(const std::filesystem::path& path) {
  std::string text = testing::read_file(path);
  static const std::regex ts(R"re("(ts|started_at|ended_at)":"[^"]+")re");
  return std::regex_replace(text, ts, "\"$1\":\"<ts>\"");
}

// `text` as it stands inside a JSON string of an agent's script (a Windows
// path's backslashes escaped).
std::string json_text(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

std::string golden(const std::string& name) { return test::golden_file(name); }

// A runner with its folder, a real git working directory, its shared state
// and router, and an outbound link whose messages the test reads.
class RunTaskTest : public ::testing::Test {
 public:
  RunTaskTest() {
    runner.name = "bot";
    runner.runner_id = util::Uuid::new_v4();
    runner.workspace.working_dir = tmp / "work";
    auto repo = testing::make_repo(tmp / "work");
    EXPECT_TRUE(repo.ok()) << repo.error().full();
    config.runner.push_back(runner);
  }

  std::shared_ptr<state::RunContext> context() {
    auto ctx = std::make_shared<state::RunContext>();
    config.runner = {runner};
    ctx->runner_dir = tmp / "runner";
    ctx->config = config;
    ctx->runner = runner;
    ctx->state = state::new_shared_state(config);
    ctx->approval_router = router;
    state::set_approval_router(ctx->state, router);
    ctx->cancel = cancel;
    ctx->pool = pool;
    ctx->outbound = state::OutboundSender::queued(out_tx, runner.runner_id);
    state = ctx->state;
    return ctx;
  }

  state::RunRequest request(std::string prompt = "Fix the flaky test") {
    state::RunRequest r;
    r.prompt = std::move(prompt);
    r.run_id = run_id;
    return r;
  }

  // Runs the task to its end; the messages it sent.
  std::vector<Msg> run_task(state::RunRequest req) {
    auto ctx = context();
    Status st = run_on(rt, run_assigned(std::move(req), ctx));
    EXPECT_TRUE(st.ok()) << st.error().full();
    return drain();
  }

  std::vector<Msg> drain() {
    std::vector<Msg> out;
    take_into(out);
    return out;
  }
  void take_into(std::vector<Msg>& out) {
    for (;;) {
      auto r = out_rx.try_recv();
      if (!r.value) break;
      out.push_back(std::move(r.value->message));
    }
  }

  // Waits (real time, bounded) until the run has sent a message of type T.
  template <typename T>
  bool wait_for_msg(std::vector<Msg>& seen) {
    for (int i = 0; i < 6000; ++i) {
      take_into(seen);
      if (find_msg<T>(seen)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (real time, bounded) until `cond` holds.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 6000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  // Moves the manual clock on in steps until the task has ended, at most
  // `limit` of simulated time; false when it did not end.
  bool pump_until_done(const async::TaskHandle<Status>& task, async::Duration step,
                       async::Duration limit) {
    return pump_until([&] { return task.is_finished(); }, step, limit);
  }

  // Moves the manual clock on in steps until `cond` holds, at most `limit` of
  // simulated time; false when it never did.
  bool pump_until(const std::function<bool()>& cond, async::Duration step, async::Duration limit) {
    for (async::Duration passed{}; passed <= limit; passed += step) {
      if (cond()) return true;
      clock.advance(step);
      std::this_thread::sleep_for(3ms);
    }
    return eventually(cond);
  }

  // A work directory cloned from a bare origin with a pool of one desk, for
  // the runner. The origin is seeded from the runner's own working directory,
  // which a pooled runner does not use (a repository less to make).
  bool start_pool() {
    if (!testing::make_bare_origin(tmp / "work", tmp / "origin.git").ok()) return false;
    if (!testing::git_sync(tmp, {"clone", "-q", util::path_to_utf8(tmp / "origin.git"), "clone"})
             .ok()) {
      return false;
    }
    config::WorkdirConfig wd;
    wd.name = "repo";
    wd.path = tmp / "clone";
    wd.pool_size = 1;
    runner.workdir = "repo";
    // The runner's folder is in tmp, as a daemon's runners are in theirs.
    pool = run_on(rt, workspace::start_worktree_pool(wd, tmp / "worktrees",
                                                     async::RealClock::instance(),
                                                     run_history_report(tmp)));
    return true;
  }

  async::TaskHandle<Status> start_task(state::RunRequest req) {
    return rt.spawn(run_assigned(std::move(req), context()));
  }

  std::filesystem::path history_path() const { return run_history_path(tmp / "runner", run_id); }

  testing::TempDir tmp_dir;
  std::filesystem::path tmp = tmp_dir.path();
  config::Config config;
  config::RunnerConfig runner;
  util::Uuid run_id = util::Uuid::parse("4f9d2c1e-8a7b-4c3d-9e5f-6a1b2c3d4e5f").value();
  std::shared_ptr<ApprovalRouter> router = std::make_shared<ApprovalRouter>();
  async::CancellationToken cancel;
  std::optional<workspace::WorktreePool> pool;
  std::pair<async::UnboundedSender<cloud::RunnerOutbound>, async::Receiver<cloud::RunnerOutbound>>
      out = async::unbounded_channel<cloud::RunnerOutbound>();
  async::UnboundedSender<cloud::RunnerOutbound>& out_tx = out.first;
  async::Receiver<cloud::RunnerOutbound>& out_rx = out.second;
  state::DaemonSharedState state;
  // Time stands still unless a test moves it (the pump): agent handshakes
  // never time out on a loaded machine, and the long limits pass at once.
  async::ManualClock clock;
  async::ScopedClock use_clock{clock};
  async::Runtime rt{4};
};

// The scripted app server installed as `codex`.
struct FakeCodex {
  explicit FakeCodex(const std::string& script)
      : program(testing::install_fake(FAKE_CODEX, dir.path(), "codex")) {
    testing::write_file(dir.path() / "script", script);
  }
  std::string binary() const { return util::path_to_utf8(program); }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "record");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("stdin")) lines.push_back(j["stdin"]);
    }
    return lines;
  }
  testing::TempDir dir;
  std::filesystem::path program;
};

constexpr const char* kCodexHandshake = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
)";

std::string codex_script(const std::string& turn) { return kCodexHandshake + turn; }

TEST_F(RunTaskTest, CodexRunFromAcceptToCompletion) {
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"codex/event/token_count","params":{"input_tokens":5,"output_tokens":7,"total_tokens":12}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"All green."}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  auto msgs = run_task(request());

  EXPECT_THAT(tags(msgs),
              ::testing::ElementsAre("accept", "run_started", "run_events", "run_completed"));
  const auto* accept = find_msg<Msg::Accept>(msgs);
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(accept->workspace_state.branch, std::optional<std::string>("main"));
  EXPECT_FALSE(accept->workspace_state.dirty);
  const auto* started = find_msg<Msg::RunStarted>(msgs);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->thread_id, "th-1");
  const auto* done = find_msg<Msg::RunCompleted>(msgs);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->tokens, std::optional(cloud::TokenUsage{5, 7, 12}));

  // The events went out numbered from 1, the assistant's text as a message.
  std::vector<cloud::MirroredRunEvent> events;
  for (const auto& m : msgs) {
    if (const auto* b = m.get_if<Msg::RunEvents>()) {
      events.insert(events.end(), b->events.begin(), b->events.end());
    }
  }
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  bool message = false;
  for (const auto& e : events)
    message = message || (e.kind == "agent/message" && e.payload["text"] == "All green.");
  EXPECT_TRUE(message);

  EXPECT_EQ(normalised_history(history_path()), golden("codex_run_history.jsonl"));
  auto index = load_runs_index(tmp / "runner");
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.count(run_id), 1u);
  const auto& s = index->runs.at(run_id);
  EXPECT_EQ(s.status, "completed");
  ASSERT_TRUE(s.ended_at.has_value());
  EXPECT_GE(*s.ended_at, s.started_at);
  EXPECT_FALSE(s.work_item_id.has_value());
  EXPECT_FALSE(state::in_flight_run(state).has_value());
}

TEST_F(RunTaskTest, ClaudeCodeRunCompletes) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}}
emit {"type":"result","subtype":"success","result":"Hello","usage":{"input_tokens":1}}
read_line
)");
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = util::path_to_utf8(fake.program());
  auto msgs = run_task(request());
  EXPECT_THAT(tags(msgs),
              ::testing::ElementsAre("accept", "run_started", "run_events", "run_completed"));
  const auto* done = find_msg<Msg::RunCompleted>(msgs);
  ASSERT_NE(done, nullptr);
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(std::get<history::Footer>(history->back()).final_status, "completed");
  EXPECT_EQ(normalised_history(history_path()), golden("claude_code_run_history.jsonl"));
  auto index = load_runs_index(tmp / "runner");
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.count(run_id), 1u);
  EXPECT_EQ(index->runs.at(run_id).status, "completed");
}

TEST_F(RunTaskTest, GrokRunCompletes) {
  testing::FakeAcpAgent fake(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
expect session/prompt P
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
)");
  runner.agent.kind = config::AgentKind::Grok;
  runner.grok.binary = util::path_to_utf8(fake.program());
  auto msgs = run_task(request());
  EXPECT_THAT(tags(msgs),
              ::testing::ElementsAre("accept", "run_started", "run_events", "run_completed"));
  EXPECT_EQ(normalised_history(history_path()), golden("grok_run_history.jsonl"));
  auto index = load_runs_index(tmp / "runner");
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.count(run_id), 1u);
  EXPECT_EQ(index->runs.at(run_id).status, "completed");
}

std::vector<const Msg::RunEvents*> event_batches(const std::vector<Msg>& msgs) {
  std::vector<const Msg::RunEvents*> out;
  for (const auto& m : msgs) {
    if (const auto* b = m.get_if<Msg::RunEvents>()) out.push_back(b);
  }
  return out;
}

TEST_F(RunTaskTest, EventsAreCompactedAndSentWhenThirtyTwoAreBufferedOrASecondPassed) {
  // Four low-signal events, then more than a batch of others, then silence.
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"system/status","params":{}}
emit {"jsonrpc":"2.0","method":"system/status","params":{}}
emit {"jsonrpc":"2.0","method":"stream_event/content_block_delta","params":{}}
emit {"jsonrpc":"2.0","method":"system/status","params":{}}
)";
  for (int i = 0; i < 40; ++i) {
    turn += R"(emit {"jsonrpc":"2.0","method":"item/started","params":{"n":)" + std::to_string(i) +
            "}}\n";
  }
  turn += R"(emit {"jsonrpc":"2.0","method":"item/lastOfTheBurst","params":{}}
expect turn/interrupt {"result":{}}
hang
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  ASSERT_TRUE(eventually([&] {
    return state::observability_snapshot(state).last_event_kind ==
           std::optional<std::string>("item/lastOfTheBurst");
  }));

  // Time has not moved: only the full buffer went out, as one batch of 32.
  // It is posted by a task of its own, which may run after the last event
  // was read.
  ASSERT_TRUE(eventually([&] {
    take_into(seen);
    return !event_batches(seen).empty();
  }));
  auto batches = event_batches(seen);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0]->events.size(), kMirrorBatchEvents);
  EXPECT_EQ(batches[0]->run_id, run_id);

  // A second of quiet sends the rest.
  clock.advance(kMirrorFlushDelay);
  ASSERT_TRUE(eventually([&] {
    take_into(seen);
    return event_batches(seen).size() == 2;
  }));
  batches = event_batches(seen);
  ASSERT_FALSE(batches[1]->events.empty());
  EXPECT_LT(batches[1]->events.size(), kMirrorBatchEvents);

  std::vector<cloud::MirroredRunEvent> events;
  for (const auto* b : batches) events.insert(events.end(), b->events.begin(), b->events.end());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(events.back().kind, "item/lastOfTheBurst");

  // The low-signal events became one compact event, placed before the next
  // event mirrored on its own; none went out alone.
  std::vector<std::string> kinds;
  for (const auto& ev : events) kinds.push_back(ev.kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "item/started"), 40);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "system/status"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_event/content_block_delta"), 0);
  auto compact = std::find(kinds.begin(), kinds.end(), "agent/stream_activity");
  ASSERT_NE(compact, kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent/stream_activity"), 1);
  auto at = static_cast<std::size_t>(compact - kinds.begin());
  ASSERT_GT(at, 0u);
  EXPECT_EQ(kinds[at - 1], "turn/started");
  ASSERT_LT(at + 1, kinds.size());
  EXPECT_EQ(kinds[at + 1], "item/started");
  const auto& payload = events[at].payload;
  EXPECT_EQ(payload["compacted"], true);
  EXPECT_EQ(payload["event_count"], 4);
  EXPECT_EQ(payload["first_kind"], "system/status");
  EXPECT_EQ(payload["last_kind"], "system/status");
  EXPECT_EQ(payload["kind_counts"],
            nlohmann::json({{"system/status", 3}, {"stream_event/content_block_delta", 1}}));
  EXPECT_EQ(payload["summary"], "4 low-signal agent events");

  cancel.cancel();
  ASSERT_TRUE(pump_until_done(task, 1s, 1h));
  take_into(seen);
  EXPECT_EQ(tags(seen).back(), "run_cancelled");
  EXPECT_EQ(event_batches(seen).size(), 2u) << "nothing was left to send at the cancel";
}

TEST_F(RunTaskTest, AgentThatCannotStartFailsWithTheKindsCrashReason) {
  struct Case {
    config::AgentKind kind;
    cloud::FailureReason reason;
  };
  const Case cases[] = {{config::AgentKind::Codex, cloud::FailureReason::CodexCrash},
                        {config::AgentKind::ClaudeCode, cloud::FailureReason::AgentCrash}};
  for (const auto& c : cases) {
    runner.agent.kind = c.kind;
    runner.codex.binary = util::path_to_utf8(tmp / "no-such-codex");
    runner.claude_code.binary = util::path_to_utf8(tmp / "no-such-claude");
    auto msgs = run_task(request());
    EXPECT_THAT(tags(msgs), ::testing::ElementsAre("accept", "run_failed"));
    const auto* failed = find_msg<Msg::RunFailed>(msgs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, c.reason);
    auto history = read_run_history_now(history_path());
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(std::get<history::Footer>(history->back()).final_status, "failed");
    // Runs that fail before supervision are not in the index.
    auto index = load_runs_index(tmp / "runner");
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->runs.count(run_id), 0u);
  }
}

TEST_F(RunTaskTest, AgentCrashMidTurnReportsItsStderr) {
  struct Case {
    const char* name;
    const char* end;  // how the agent dies after the turn starts
  };
  // The report is made when the output ends; what the agent says on stderr
  // can come later, from a reader of its own, or after the output closed.
  const Case cases[] = {
      {"dies at once", R"(stderr Error: model overloaded, try later
stderr process exited with code 1
exit 1
)"},
      {"last words after its output closed", R"(close_stdout
sleep 200
stderr Error: model overloaded, try later
stderr process exited with code 1
exit 1
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_id = util::Uuid::new_v4();
    std::string turn =
        std::string(R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
)") + c.end;
    FakeCodex fake(codex_script(turn));
    runner.codex.binary = fake.binary();
    auto msgs = run_task(request());
    EXPECT_EQ(count_msg<Msg::RunFailed>(msgs), 1u);
    EXPECT_EQ(count_msg<Msg::RunCompleted>(msgs) + count_msg<Msg::RunCancelled>(msgs), 0u);
    const auto* failed = find_msg<Msg::RunFailed>(msgs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, cloud::FailureReason::CodexCrash);
    ASSERT_TRUE(failed->detail.has_value());
    EXPECT_THAT(*failed->detail, HasSubstr("Core error: Error: model overloaded, try later"));
    EXPECT_THAT(*failed->detail, HasSubstr("- watchdog: agent stdout closed"));
    auto index = load_runs_index(tmp / "runner");
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->runs.at(run_id).status, "failed");
  }
}

TEST_F(RunTaskTest, StallIsDeclaredEvenWhileEveryFlushFails) {
  // The agent goes silent after its first event and the cloud refuses every
  // message: each failed flush is retried a second later, and the watchdog
  // must still fire at its limit.
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  out_rx.close();
  auto task = start_task(request());
  ASSERT_TRUE(eventually([&] {
    return state::observability_snapshot(state).turn_count == std::optional<std::uint32_t>(1);
  }));
  ASSERT_TRUE(pump_until_done(task, 500ms, 2h));
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  const auto& footer = std::get<history::Footer>(history->back());
  EXPECT_EQ(footer.final_status, "failed");
  EXPECT_THAT(footer.error.value_or(""),
              HasSubstr("agent stalled for 5 minutes without new agent events"));
}

TEST_F(RunTaskTest, StallOfAnotherKindWaitsFifteenMinutes) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
hang
)");
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = util::path_to_utf8(fake.program());
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  auto before = clock.now();
  ASSERT_TRUE(pump_until_done(task, 1s, 2h));
  take_into(seen);
  const auto* failed = find_msg<Msg::RunFailed>(seen);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, cloud::FailureReason::Timeout);
  EXPECT_THAT(failed->detail.value_or(""), HasSubstr("agent stalled for 15 minutes"));
  EXPECT_GE(clock.now() - before, std::chrono::duration_cast<async::Duration>(kAgentStallTimeout));
  EXPECT_EQ(count_msg<Msg::RunFailed>(seen), 1u);
  EXPECT_EQ(count_msg<Msg::RunCompleted>(seen) + count_msg<Msg::RunCancelled>(seen), 0u);
}

TEST_F(RunTaskTest, CancelDuringTheTurn) {
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"codex/event/token_count","params":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}
expect turn/interrupt {"result":{}}
hang
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  ASSERT_TRUE(eventually([&] { return state::observability_snapshot(state).tokens.has_value(); }));
  cancel.cancel();
  ASSERT_TRUE(pump_until_done(task, 1s, 1h));
  take_into(seen);
  EXPECT_EQ(count_msg<Msg::RunCancelled>(seen), 1u);
  EXPECT_EQ(count_msg<Msg::RunFailed>(seen) + count_msg<Msg::RunCompleted>(seen), 0u);
  const auto* c = find_msg<Msg::RunCancelled>(seen);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tokens, std::optional(cloud::TokenUsage{1, 2, 3}));
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(std::get<history::Lifecycle>(history->back()).state, "cancelled");
  EXPECT_EQ(load_runs_index(tmp / "runner")->runs.at(run_id).status, "cancelled");
  EXPECT_FALSE(state::in_flight_run(state).has_value());
}

// The app server reports usage as thread/tokenUsage/updated (running totals
// under tokenUsage.total): the runner's status and the run's end carry them.
// The app server names no model in a turn when the runner names none; its
// thread/start answer does (trimmed from Codex 0.177.3's own line).
constexpr const char* kRealThreadStartHandshake = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1","modelProvider":"openai","model":"gpt-6.3-astra","status":{"type":"idle"},"turns":[]},"model":"gpt-6.3-astra","modelProvider":"openai","serviceTier":null,"approvalPolicy":"untrusted","reasoningEffort":null}}
expect turn/start {"result":{"turn":{"id":"t1","items":[],"status":"inProgress","error":null}}}
)";

TEST_F(RunTaskTest, TheAppServersTokenUsageAndModelReachTheStatus) {
  std::string turn = std::string(kRealThreadStartHandshake) +
                     R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"t1","tokenUsage":{"total":{"totalTokens":30,"inputTokens":10,"cachedInputTokens":4,"outputTokens":20,"reasoningOutputTokens":6},"last":{"totalTokens":3,"inputTokens":1,"cachedInputTokens":0,"outputTokens":2,"reasoningOutputTokens":0},"modelContextWindow":null}}}
expect turn/interrupt {"result":{}}
hang
)";
  FakeCodex fake(turn);
  runner.codex.binary = fake.binary();
  runner.codex.model_default.reset();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  ASSERT_TRUE(eventually([&] { return state::observability_snapshot(state).tokens.has_value(); }));
  const ipc::ObservabilitySnapshot o = state::observability_snapshot(state);
  EXPECT_EQ(o.tokens, std::optional(ipc::TokenUsage{10, 20, 30}));
  EXPECT_EQ(o.model, std::optional<std::string>("gpt-6.3-astra"));
  cancel.cancel();
  ASSERT_TRUE(pump_until_done(task, 1s, 1h));
  take_into(seen);
  const auto* started = find_msg<Msg::RunStarted>(seen);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->model, std::optional<std::string>("gpt-6.3-astra"));
  const auto* c = find_msg<Msg::RunCancelled>(seen);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tokens, std::optional(cloud::TokenUsage{10, 20, 30}));
  // The turn itself still names no model: the server keeps its own choice.
  for (const std::string& line : fake.stdin_lines()) {
    if (line.find("\"turn/start\"") != std::string::npos) {
      EXPECT_EQ(line.find("\"model\""), std::string::npos) << line;
    }
  }
}

TEST_F(RunTaskTest, CancelAfterADisconnectIsStillHonoured) {
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
expect turn/interrupt {"result":{}}
mark interrupted
hang
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  // The disconnect wakes only a waiting loop: repeat it until the agent was
  // asked to stop.
  ASSERT_TRUE(eventually([&] {
    state::request_runner_disconnect(state);
    return testing::read_file(fake.dir.path() / "record").find("interrupted") != std::string::npos;
  }));
  cancel.cancel();
  ASSERT_TRUE(pump_until_done(task, 1s, 1h));
  take_into(seen);
  EXPECT_EQ(count_msg<Msg::RunCancelled>(seen), 1u);
  EXPECT_EQ(count_msg<Msg::RunFailed>(seen) + count_msg<Msg::RunCompleted>(seen), 0u);
}

// A runner removed mid-run cancels the run and ends its session, which asks
// the agent to stop as a disconnect does. An agent that does not answer is
// asked once: each ask waits out the interrupt's time limit, and the removal
// waits only so long for the run to end.
TEST_F(RunTaskTest, ACancelBesideADisconnectAsksTheAgentToStopOnce) {
  const std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)";
  auto interrupts = [](const FakeCodex& fake) {
    std::size_t n = 0;
    for (const std::string& line : fake.stdin_lines())
      n += line.find("\"turn/interrupt\"") != std::string::npos;
    return n;
  };
  for (const bool cancel_waits_for_the_ask : {false, true}) {
    SCOPED_TRACE(cancel_waits_for_the_ask ? "cancelled while the disconnect's ask waits"
                                          : "cancelled with the disconnect");
    cancel = async::CancellationToken();
    FakeCodex fake(codex_script(turn));
    runner.codex.binary = fake.binary();
    auto task = start_task(request());
    std::vector<Msg> seen;
    ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
    // The disconnect wakes only a waiting loop: repeat it until the agent was
    // asked to stop (or, with the cancel beside it, until the run took either).
    if (cancel_waits_for_the_ask) {
      ASSERT_TRUE(eventually([&] {
        state::request_runner_disconnect(state);
        return interrupts(fake) > 0;
      }));
      cancel.cancel();
    } else {
      state::request_runner_disconnect(state);
      cancel.cancel();
    }
    ASSERT_TRUE(pump_until_done(task, 1s, 1h));
    take_into(seen);
    EXPECT_EQ(count_msg<Msg::RunCancelled>(seen), 1u);
    EXPECT_EQ(interrupts(fake), 1u);
  }
}

// A command the policy cannot decide ("make" is on no list), answered by
// whoever the test lets decide.
constexpr const char* kApprovalTurn =
    R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"call-1","command":"make deploy","reason":"deploy"}}
expect_reply 0
# A slow agent: time must not race ahead of its answer.
sleep 200
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";

struct ApprovalCase {
  const char* what;
  // Decides the request once it is pending; nothing leaves it to expire.
  std::function<void(RunTaskTest&, ApprovalRouter&, util::Uuid)> decide;
  const char* history_status;
  const char* agent_decision;
};

TEST_F(RunTaskTest, ApprovalsAnsweredByTheCloudALocalClientOrExpiry) {
  const ApprovalCase cases[] = {
      {"cloud decide",
       [](RunTaskTest& t, ApprovalRouter& r, util::Uuid run) {
         auto got = run_on(t.rt, r.resolve_cloud_decision(run, approval_wire_id("call-1"),
                                                          ipc::ApprovalDecision::Accept));
         EXPECT_TRUE(got.has_value());
       },
       "resolved:Cloud:Accept", "accept"},
      {"local decision",
       [](RunTaskTest& t, ApprovalRouter& r, util::Uuid) {
         auto got = run_on(
             t.rt, r.resolve_local_decision("call-1", ipc::ApprovalDecision::AcceptForSession));
         EXPECT_TRUE(got.has_value());
       },
       "resolved:Local:AcceptForSession", "acceptForSession"},
      {"expiry", nullptr, "expired", "decline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    router = std::make_shared<ApprovalRouter>();
    FakeCodex fake(codex_script(kApprovalTurn));
    runner.codex.binary = fake.binary();
    auto task = start_task(request());
    std::vector<Msg> seen;
    ASSERT_TRUE(wait_for_msg<Msg::ApprovalRequest>(seen));
    const auto* asked = find_msg<Msg::ApprovalRequest>(seen);
    EXPECT_EQ(asked->approval_id, approval_wire_id("call-1"));
    EXPECT_EQ(asked->kind, cloud::ApprovalKind::CommandExecution);
    auto pending = run_on(rt, router->list_pending_approvals());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].run_id, run_id);
    if (c.decide) {
      c.decide(*this, *router, run_id);
      ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    } else {
      // Time runs only until the window has passed. The agent answers the
      // decline in real time; a clock still racing ahead meanwhile would run
      // into the stall watchdog on a loaded machine.
      ASSERT_TRUE(pump_until([&] { return run_on(rt, router->list_pending_approvals()).empty(); },
                             10s, 2h));
      ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    }
    take_into(seen);
    EXPECT_EQ(count_msg<Msg::RunCompleted>(seen), 1u) << ::testing::PrintToString(tags(seen));
    auto history = read_run_history_now(history_path());
    ASSERT_TRUE(history.ok());
    std::vector<std::string> statuses;
    for (const auto& e : *history) {
      if (const auto* a = std::get_if<history::Approval>(&e)) statuses.push_back(a->status);
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre("pending", c.history_status));
    // The decision is the response to the server's own request id.
    bool answered = false;
    for (const auto& line : fake.stdin_lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      answered = answered || (j.is_object() && !j.contains("method") && j.value("id", -1) == 0 &&
                              j["result"]["decision"] == c.agent_decision);
    }
    EXPECT_TRUE(answered);
    std::filesystem::remove(history_path());
  }
}

// Each verdict the policy gives by itself is logged at INFO with the runner,
// the run, the kind and the command (escaped by the log, cut at 200
// characters); a denied command in disguise ("git -C . push") is refused too.
TEST_F(RunTaskTest, PolicyDecidesWithoutAskingTheCloud) {
  const std::string long_tail(300, 'x');
  std::string turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"c-1","command":"git status"}}
expect_reply 0
emit {"method":"item/commandExecution/requestApproval","id":1,"params":{"approvalId":"c-2","command":"git status && git push"}}
expect_reply 1
emit {"method":"item/commandExecution/requestApproval","id":2,"params":{"approvalId":"c-3","command":"git -C . push \u001b[2J )" +
      long_tail + R"("}}
expect_reply 2
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";
  FakeCodex fake(codex_script(turn));
  runner.codex.binary = fake.binary();
  util::log::CaptureSink sink{util::log::Filter(util::log::Level::kInfo)};
  auto msgs = run_task(request());
  EXPECT_EQ(count_msg<Msg::ApprovalRequest>(msgs), 0u);
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  std::vector<std::string> statuses;
  for (const auto& e : *history) {
    if (const auto* a = std::get_if<history::Approval>(&e)) statuses.push_back(a->status);
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre("auto:Accept", "auto:Decline", "auto:Decline"));

  std::vector<std::string> logged;
  for (const auto& r : sink.records()) {
    if (r.target != "korvel::approval::policy") continue;
    EXPECT_EQ(r.level, util::log::Level::kInfo);
    EXPECT_EQ(r.field("runner"), runner.name);
    EXPECT_EQ(r.field("run_id"), run_id.to_string());
    EXPECT_EQ(r.field("kind"), "command_execution");
    logged.push_back(r.message + ": " + r.field("command").value_or("<none>"));
  }
  const std::string cut = "git -C . push \x1b[2J " + long_tail.substr(0, 200 - 19);
  EXPECT_THAT(logged,
              ::testing::ElementsAre("approval policy approved a request: git status",
                                     "approval policy denied a request: git status && git push",
                                     "approval policy denied a request: " + cut));
  // The line the log writes escapes the control character.
  bool escaped = false;
  for (const auto& line : sink.lines()) {
    escaped = escaped || (line.find("approval policy denied") != std::string::npos &&
                          line.find("\\u{1b}[2J") != std::string::npos &&
                          line.find('\x1b') == std::string::npos);
  }
  EXPECT_TRUE(escaped) << ::testing::PrintToString(sink.lines());
}

// The kinds whose agents ask through their own protocols (Grok's permission
// requests, Claude Code's tool requests) are judged by the runner's policy
// as Codex is: a denied command is declined without asking the cloud, an
// allowed one is accepted, and one on no list is one approval request.
TEST_F(RunTaskTest, GrokAndClaudeCodeCommandsAreJudgedByTheRunnersPolicy) {
  auto acp_request = [](int id, const char* command) {
    return std::string(R"(out {"jsonrpc":"2.0","id":)") + std::to_string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c)" +
           std::to_string(id) + R"(","kind":"execute","rawInput":{"command":)" + command +
           R"(}},"options":[{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}]}}
expect reply
)";
  };
  auto claude_request = [](const char* id, const char* command) {
    return std::string(R"(emit {"type":"control_request","request_id":")") + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash","input":{"command":")" +
           command + R"(","description":"run it"},"description":"run it","tool_use_id":"toolu_1"}}
read_line
)";
  };
  const std::string grok_script =
      std::string(R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
expect session/prompt P
)") + acp_request(10, R"(["/bin/bash","-lc","git push origin HEAD:refs/heads/x"])") +
      acp_request(11, R"("ls -la")") + acp_request(12, R"("make deploy")") +
      R"(out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
)";
  const std::string claude_script = std::string(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
)") + claude_request("r-1", "sudo rm -rf /tmp/x") +
                                    claude_request("r-2", "ls -la") +
                                    claude_request("r-3", "make deploy") +
                                    R"(emit {"type":"result","subtype":"success","result":"ok"}
read_line
)";

  for (config::AgentKind kind : {config::AgentKind::Grok, config::AgentKind::ClaudeCode}) {
    SCOPED_TRACE(static_cast<int>(kind));
    router = std::make_shared<ApprovalRouter>();
    std::optional<testing::FakeAcpAgent> acp;
    std::optional<testing::FakeStreamJson> claude;
    runner.agent.kind = kind;
    if (kind == config::AgentKind::Grok) {
      acp.emplace(grok_script);
      runner.grok.binary = util::path_to_utf8(acp->program());
    } else {
      claude.emplace(FAKE_STREAM_JSON, "claude");
      claude->script(claude_script);
      runner.claude_code.binary = util::path_to_utf8(claude->program());
    }
    auto task = start_task(request());
    std::vector<Msg> seen;
    ASSERT_TRUE(wait_for_msg<Msg::ApprovalRequest>(seen));
    const auto* asked = find_msg<Msg::ApprovalRequest>(seen);
    EXPECT_EQ(asked->kind, cloud::ApprovalKind::CommandExecution);
    EXPECT_EQ(asked->payload.value("command", ""), "make deploy");
    auto got = run_on(rt, router->resolve_cloud_decision(run_id, asked->approval_id,
                                                         ipc::ApprovalDecision::Accept));
    EXPECT_TRUE(got.has_value());
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    take_into(seen);
    EXPECT_EQ(count_msg<Msg::ApprovalRequest>(seen), 1u);
    EXPECT_EQ(count_msg<Msg::RunCompleted>(seen), 1u) << ::testing::PrintToString(tags(seen));

    auto history = read_run_history_now(history_path());
    ASSERT_TRUE(history.ok());
    std::vector<std::string> statuses;
    for (const auto& e : *history) {
      if (const auto* a = std::get_if<history::Approval>(&e)) statuses.push_back(a->status);
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre("auto:Decline", "auto:Accept", "pending",
                                                 "resolved:Cloud:Accept"));

    // What the agent was told, request by request.
    std::vector<std::string> answers;
    auto lines = acp ? acp->stdin_lines() : claude->stdin_lines();
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (acp && j.contains("result")) {
        answers.push_back(j["result"]["outcome"].value("optionId", "?"));
      } else if (claude && j.value("type", "") == "control_response") {
        answers.push_back(j["response"]["response"].value("behavior", "?"));
      }
    }
    if (acp) {
      EXPECT_THAT(answers, ::testing::ElementsAre("r1", "a1", "a1"));
    } else {
      EXPECT_THAT(answers, ::testing::ElementsAre("deny", "allow", "allow"));
    }
    std::filesystem::remove(history_path());
  }
}

// A policy whose three automatic approvals are on and whose deny list is
// empty still asks about a command on no list: each agent that can hand a
// request on runs in its asking mode, and `touch` outside the workspace
// reaches the cloud as one approval request instead of running unasked.
TEST_F(RunTaskTest, APolicyThatLeavesNothingToDenyStillAsksAboutOtherCommands) {
  runner.approval_policy.denylist_commands.clear();
  runner.approval_policy.auto_approve_readonly_shell = true;
  runner.approval_policy.auto_approve_workspace_writes = true;
  runner.approval_policy.auto_approve_network = true;
  testing::TempDir outside;
  const std::string touch = "touch " + util::path_to_utf8(outside.path() / "x");
  const std::string codex_turn =
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"c-1","command":")" +
      json_text(touch) + R"("}}
expect_reply 0
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";
  const std::string grok_script =
      R"(expect initialize
out {"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":1,"agentCapabilities":{}}}
expect session/new
out {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"s-1"}}
expect session/prompt P
out {"jsonrpc":"2.0","id":10,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c10","kind":"execute","rawInput":{"command":")" +
      json_text(touch) +
      R"("}},"options":[{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}]}}
expect reply
out {"jsonrpc":"2.0","id":$P,"result":{"stopReason":"end_turn"}}
)";
  const std::string claude_script =
      R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"control_request","request_id":"r-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":")" +
      json_text(touch) + R"("},"tool_use_id":"toolu_1"}}
read_line
emit {"type":"result","subtype":"success","result":"ok"}
read_line
)";

  for (config::AgentKind kind :
       {config::AgentKind::Codex, config::AgentKind::Grok, config::AgentKind::ClaudeCode}) {
    SCOPED_TRACE(std::string(config::agent_kind_spelling(kind)));
    router = std::make_shared<ApprovalRouter>();
    std::optional<FakeCodex> codex;
    std::optional<testing::FakeAcpAgent> acp;
    std::optional<testing::FakeStreamJson> claude;
    runner.agent.kind = kind;
    if (kind == config::AgentKind::Codex) {
      codex.emplace(codex_script(codex_turn));
      runner.codex.binary = codex->binary();
    } else if (kind == config::AgentKind::Grok) {
      acp.emplace(grok_script);
      runner.grok.binary = util::path_to_utf8(acp->program());
    } else {
      claude.emplace(FAKE_STREAM_JSON, "claude");
      claude->script(claude_script);
      runner.claude_code.binary = util::path_to_utf8(claude->program());
    }
    auto task = start_task(request());
    std::vector<Msg> seen;
    ASSERT_TRUE(wait_for_msg<Msg::ApprovalRequest>(seen));
    const auto* asked = find_msg<Msg::ApprovalRequest>(seen);
    EXPECT_EQ(asked->payload.value("command", ""), touch);
    auto got = run_on(rt, router->resolve_cloud_decision(run_id, asked->approval_id,
                                                         ipc::ApprovalDecision::Decline));
    EXPECT_TRUE(got.has_value());
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    take_into(seen);
    EXPECT_EQ(count_msg<Msg::ApprovalRequest>(seen), 1u);
    EXPECT_EQ(count_msg<Msg::RunCompleted>(seen), 1u) << ::testing::PrintToString(tags(seen));
    if (codex) {
      // Codex itself asks, inside its sandbox, whatever the runner's policy.
      bool asking_thread = false;
      for (const auto& line : codex->stdin_lines()) {
        asking_thread = asking_thread ||
                        (line.find("\"thread/start\"") != std::string::npos &&
                         line.find(R"("sandbox":"workspace-write","approvalPolicy":"untrusted")") !=
                             std::string::npos);
      }
      EXPECT_TRUE(asking_thread) << ::testing::PrintToString(codex->stdin_lines());
    }
    std::filesystem::remove(history_path());
  }
}

// With workspace writes approved, Claude Code's writes into the repository's
// git folder (its configuration, a hook, a link into it or, on Windows, another
// spelling of its name) still reach the cloud, one approval request each, and Claude Code is told
// what the cloud decided; a write elsewhere in the work tree is approved unasked.
TEST_F(RunTaskTest, WritesIntoTheGitFolderReachTheCloudWhateverTheWorkspaceFlag) {
  runner.approval_policy.auto_approve_workspace_writes = true;
  runner.agent.kind = config::AgentKind::ClaudeCode;
  const std::filesystem::path work = runner.workspace.working_dir;
#ifdef _WIN32
  // Another spelling of the same folder, which Windows takes as it.
  const std::filesystem::path into_git = work / ".GIT" / "hooks" / "pre-push";
#else
  // A link into the git folder.
  const std::filesystem::path into_git = work / "settings";
  std::filesystem::create_symlink(work / ".git/config", into_git);
#endif
  auto write = [](const char* id, const std::filesystem::path& path) {
    return std::string(R"(emit {"type":"control_request","request_id":")") + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":")" +
           json_text(util::path_to_utf8(path)) + R"(","content":"x"},"tool_use_id":"toolu_1"}}
read_line
)";
  };
  testing::FakeStreamJson claude(FAKE_STREAM_JSON, "claude");
  claude.script(std::string(R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
)") + write("r-1", work / "src" / "ok.txt") +
                write("r-2", work / ".git" / "config") +
                write("r-3", work / ".git" / "hooks" / "post-commit") + write("r-4", into_git) +
                R"(emit {"type":"result","subtype":"success","result":"ok"}
read_line
)");
  runner.claude_code.binary = util::path_to_utf8(claude.program());
  auto task = start_task(request());
  const struct {
    std::filesystem::path path;
    ipc::ApprovalDecision decision;
  } asked[] = {{work / ".git" / "config", ipc::ApprovalDecision::Decline},
               {work / ".git" / "hooks" / "post-commit", ipc::ApprovalDecision::Accept},
               {into_git, ipc::ApprovalDecision::Decline}};
  std::vector<Msg> seen;
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    ASSERT_TRUE(eventually([&] {
      take_into(seen);
      return count_msg<Msg::ApprovalRequest>(seen) == i + 1;
    }));
    const Msg::ApprovalRequest* request = nullptr;
    for (const Msg& m : seen) {
      if (const auto* r = m.get_if<Msg::ApprovalRequest>()) request = r;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, cloud::ApprovalKind::FileChange);
    EXPECT_EQ(request->payload.value("path", ""), util::path_to_utf8(asked[i].path));
    auto got =
        run_on(rt, router->resolve_cloud_decision(run_id, request->approval_id, asked[i].decision));
    EXPECT_TRUE(got.has_value());
  }
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  take_into(seen);
  EXPECT_EQ(count_msg<Msg::ApprovalRequest>(seen), 3u);
  std::vector<std::string> answers;
  for (const auto& line : claude.stdin_lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "control_response") {
      answers.push_back(j["response"]["response"].value("behavior", "?"));
    }
  }
  EXPECT_THAT(answers, ::testing::ElementsAre("allow", "deny", "allow", "deny"));
}

TEST_F(RunTaskTest, CancelWhileQueuedForADesk) {
  // One desk, held by another run.
  ASSERT_TRUE(start_pool());
  workspace::LeaseRequest other;
  other.holder_id = util::Uuid::new_v4();
  auto held = run_on(rt, pool->lease(std::move(other)));
  ASSERT_TRUE(held.ok()) << held.error().text();

  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunQueued>(seen));
  cancel.cancel();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  take_into(seen);
  EXPECT_THAT(tags(seen), ::testing::ElementsAre("run_queued", "run_cancelled"));
  const auto* c = find_msg<Msg::RunCancelled>(seen);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->tokens.has_value());
  EXPECT_FALSE(std::filesystem::exists(history_path()));

  // The pool dropped the request: the desk goes to the next one asking.
  held.lease().release();
  workspace::LeaseRequest next;
  next.holder_id = util::Uuid::new_v4();
  auto again = run_on(rt, pool->lease(std::move(next)));
  EXPECT_TRUE(again.ok());
}

// The fake agent's process group (none on Windows, where its job stands for
// it) and the pid of the child it started, read from its record (bounded
// wait); nullopt when it never recorded them.
std::optional<std::pair<long, long>> agent_group_and_grandchild(const FakeCodex& fake) {
  std::optional<std::pair<long, long>> found;
  for (int i = 0; i < 6000 && !found; ++i) {
    std::optional<long> pgid, grandchild;
    std::ifstream in(fake.dir.path() / "record");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("pgid")) pgid = j["pgid"].get<long>();
      if (j.contains("grandchild")) grandchild = j["grandchild"].get<long>();
    }
#ifdef _WIN32
    pgid = 0;
#endif
    if (pgid && grandchild) {
      found = std::pair{*pgid, *grandchild};
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return found;
}

// True once `pid` no longer runs in group `pgid`: it is gone, a zombie, or
// the number now belongs to some other process. On Windows, once it no longer
// runs (the agent's job ends it).
bool gone_from_group(long pid, [[maybe_unused]] long pgid) {
#ifdef _WIN32
  return !testing::process_runs(static_cast<pid_t>(pid));
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long ppid = 0, group = 0;
  rest >> state >> ppid >> group;
  return state == 'Z' || state == 'X' || group != pgid;
#endif
}

TEST_F(RunTaskTest, PooledRunReturnsItsDeskAndEndsTheAgentsGroupOnEveryEnding) {
  // Each agent first starts a child of its own that would outlive it by ten
  // minutes; whatever ends the run, the child must go with the agent's group
  // and the single desk must come back to the pool.
  enum class Drive { ToItsEnd, CancelInTheTurn, Stall, CancelWhileQueued };
  struct Ending {
    const char* what;
    const char* turn;
    Drive drive;
    const char* final_tag;
  };
  const Ending endings[] = {
      {"completed", R"(grandchild 600000
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)",
       Drive::ToItsEnd, "run_completed"},
      {"agent crash", R"(grandchild 600000
stderr boom
exit 1
)",
       Drive::ToItsEnd, "run_failed"},
      {"cancel during the turn", R"(grandchild 600000
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
expect turn/interrupt {"result":{}}
hang
)",
       Drive::CancelInTheTurn, "run_cancelled"},
      {"stall", R"(grandchild 600000
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)",
       Drive::Stall, "run_failed"},
      {"cancel while queued", "", Drive::CancelWhileQueued, "run_cancelled"},
  };
  ASSERT_TRUE(start_pool());
  for (const auto& e : endings) {
    SCOPED_TRACE(e.what);
    cancel = async::CancellationToken();
    std::filesystem::remove(history_path());
    FakeCodex fake(codex_script(e.turn));
    runner.codex.binary = fake.binary();

    std::optional<workspace::WorktreeLease> held;
    if (e.drive == Drive::CancelWhileQueued) {
      workspace::LeaseRequest other;
      other.holder_id = util::Uuid::new_v4();
      auto got = run_on(rt, pool->lease(std::move(other)));
      ASSERT_TRUE(got.ok()) << got.error().text();
      held.emplace(got.take());
    }
    auto task = start_task(request());
    std::vector<Msg> seen;
    std::optional<std::pair<long, long>> agent;
    switch (e.drive) {
      case Drive::ToItsEnd:
        ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
        agent = agent_group_and_grandchild(fake);
        break;
      case Drive::CancelInTheTurn:
        ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
        agent = agent_group_and_grandchild(fake);
        ASSERT_TRUE(agent.has_value());
        EXPECT_FALSE(gone_from_group(agent->second, agent->first)) << "seen alive in the turn";
        cancel.cancel();
        ASSERT_TRUE(pump_until_done(task, 1s, 1h));
        break;
      case Drive::Stall:
        ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
        agent = agent_group_and_grandchild(fake);
        ASSERT_TRUE(agent.has_value());
        EXPECT_FALSE(gone_from_group(agent->second, agent->first)) << "seen alive in the turn";
        ASSERT_TRUE(pump_until_done(task, 500ms, 2h));
        break;
      case Drive::CancelWhileQueued:
        ASSERT_TRUE(wait_for_msg<Msg::RunQueued>(seen));
        cancel.cancel();
        ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
        held.reset();
        break;
    }
    take_into(seen);
    EXPECT_EQ(count_msg<Msg::RunCompleted>(seen) + count_msg<Msg::RunFailed>(seen) +
                  count_msg<Msg::RunCancelled>(seen),
              1u);
    ASSERT_FALSE(tags(seen).empty());
    EXPECT_EQ(tags(seen).back(), e.final_tag);

    if (e.drive == Drive::CancelWhileQueued) {
      EXPECT_FALSE(std::filesystem::exists(fake.dir.path() / "record"));
    } else {
      ASSERT_TRUE(agent.has_value()) << "the agent never recorded its child";
      auto [pgid, grandchild] = *agent;
      EXPECT_TRUE(eventually([pgid = pgid, grandchild = grandchild] {
        return gone_from_group(grandchild, pgid);
      })) << "the agent's child "
          << grandchild << " outlived the run";
    }

    // With one desk, the next lease is granted only once the run gave it back.
    workspace::LeaseRequest next;
    next.holder_id = util::Uuid::new_v4();
    auto leasing = pool->lease(std::move(next));
    auto got = run_on(rt, async::with_timeout(std::move(leasing), std::chrono::seconds(60),
                                              async::RealClock::instance()));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ok());
  }
}

TEST_F(RunTaskTest, AgentThatDiesWhileItsApprovalWaitsFailsTheRunAtOnce) {
  // Time stands still: before, the run waited out the approval's window.
  FakeCodex fake(codex_script(
      R"(emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"call-1","command":"make deploy","reason":"deploy"}}
stderr out of memory
exit 3
)"));
  runner.codex.binary = fake.binary();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::ApprovalRequest>(seen));
  // A minute at most, far inside the approval's ten-minute window.
  ASSERT_TRUE(pump_until_done(task, 1s, 60s));
  take_into(seen);
  EXPECT_EQ(tags(seen).back(), "run_failed") << ::testing::PrintToString(tags(seen));
  const auto* failed = find_msg<Msg::RunFailed>(seen);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, cloud::FailureReason::CodexCrash);
  EXPECT_THAT(failed->detail.value_or(""),
              HasSubstr("agent exited while its approval request waited"));
  EXPECT_THAT(failed->detail.value_or(""), HasSubstr("out of memory"));
  // Withdrawn: nobody can decide it any more.
  EXPECT_TRUE(run_on(rt, router->list_pending_approvals()).empty());
  EXPECT_FALSE(run_on(rt, router->resolve_local_decision("call-1", ipc::ApprovalDecision::Accept)));
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  const auto* footer = std::get_if<history::Footer>(&history->back());
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->final_status, "failed");
}

TEST_F(RunTaskTest, DeskKeepsACompletedRunsWorkButNeverOurContextFile) {
  // The context lookup never answers: the run must not wait for it. What it
  // wrote first (our own file) stays out of the accept's dirtiness and out of
  // the salvage; the agent's uncommitted file is kept.
  ASSERT_TRUE(start_pool());
  runner.project_slug = "proj";
  auto never = std::make_shared<async::Event>();
  set_context_file_refresher([never](std::filesystem::path ws, std::string,
                                     std::optional<std::string>,
                                     config::Config) -> async::awaitable<Status> {
    std::filesystem::create_directories(ws / ".korvel");
    testing::write_file(ws / ".korvel" / "context.md", "# project proj\n");
    co_await never->wait();
    co_return ok_status();
  });
  struct Reset {
    ~Reset() { set_context_file_refresher(nullptr); }
  } reset;
  FakeCodex fake(codex_script(R"(write_file agent.txt the agent's work
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)"));
  runner.codex.binary = fake.binary();
  auto seen = run_task(request());
  EXPECT_EQ(tags(seen).back(), "run_completed") << ::testing::PrintToString(tags(seen));
  const auto* accept = find_msg<Msg::Accept>(seen);
  ASSERT_NE(accept, nullptr);
  EXPECT_FALSE(accept->workspace_state.dirty);

  // With one desk, the next lease is granted once the run's desk is back.
  workspace::LeaseRequest next;
  next.holder_id = util::Uuid::new_v4();
  auto got = run_on(rt, pool->lease(std::move(next)));
  ASSERT_TRUE(got.ok());
  std::string ref = "korvel/salvage/" + run_id.to_string();
  auto files = testing::git_sync(tmp / "origin.git", {"show", "--name-only", "--format=", ref});
  ASSERT_TRUE(files.ok()) << "no salvage of the completed run on origin";
  EXPECT_EQ(util::trim(*files), "agent.txt");
  // The run's history names where its work went, just before its footer.
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  ASSERT_GE(history->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<history::Footer>(history->back()));
  const auto* salvaged = std::get_if<history::Lifecycle>(&(*history)[history->size() - 2]);
  ASSERT_NE(salvaged, nullptr) << "no salvage line before the footer";
  EXPECT_EQ(salvaged->state, "salvaged");
  // The agent's completion is on record before the salvage began.
  const auto* completed_line = std::get_if<history::Lifecycle>(&(*history)[history->size() - 3]);
  ASSERT_NE(completed_line, nullptr);
  EXPECT_EQ(completed_line->state, kAgentCompletedState);
  EXPECT_LE(completed_line->ts, salvaged->ts);
  auto tip = testing::git_sync(tmp / "origin.git", {"rev-parse", ref});
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ(salvaged->detail.value_or(""),
            "refs/heads/" + ref + " " + std::string(util::trim(*tip)));
  // Each line carries the time it was written; the completion keeps the
  // agent's end, which came before the salvage.
  EXPECT_GE(std::get<history::Footer>(history->back()).ts, salvaged->ts);
  const auto* completed = find_msg<Msg::RunCompleted>(seen);
  ASSERT_NE(completed, nullptr);
  EXPECT_LT(completed->ended_at, salvaged->ts);
}

// The run's end could not push its salvage (origin refused it): the desk's
// return pushes it again, and the history, read in order, ends on where the
// work is then, without that line reopening the ended run.
TEST_F(RunTaskTest, TheHistoryEndsOnWhereTheDesksReturnLeftTheRunsWork) {
  KORVEL_SKIP_ON_WINDOWS("origin's pre-receive hook is a POSIX shell script");
  struct Case {
    const char* name;
    bool origin_back_for_the_return;
    const char* outcome;
  };
  const Case cases[] = {
      {"origin refused only the run's end", true, "salvaged"},
      {"origin refused the return too", false, "salvaged_locally"},
  };
  ASSERT_TRUE(start_pool());
  const std::filesystem::path hook = tmp / "origin.git" / "hooks" / "pre-receive";
  std::filesystem::create_directories(hook.parent_path());
  const std::filesystem::path away = tmp / "away";
  // Each push while `away` names a count above zero is refused and counts it down.
  const std::string count = "'" + util::path_to_utf8(away) + "'";
  testing::write_file(hook, "#!/bin/sh\nn=$(cat " + count + " 2>/dev/null || echo 0)\n" +
                                "[ \"$n\" -gt 0 ] || exit 0\necho $((n - 1)) > " + count +
                                "\necho 'origin is away' >&2\nexit 1\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_id = util::Uuid::new_v4();
    // The run's end pushes once; the return pushes the salvage branch once more.
    testing::write_file(away, c.origin_back_for_the_return ? "1\n" : "100\n");
    // Work of its own each time: the desk is parked where the last one left it.
    FakeCodex fake(codex_script("write_file agent.txt " + std::string(c.name) + R"(
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)"));
    runner.codex.binary = fake.binary();
    auto seen = run_task(request());
    EXPECT_EQ(tags(seen).back(), "run_completed") << ::testing::PrintToString(tags(seen));
    // With one desk, the next lease is granted once the run's desk is back.
    workspace::LeaseRequest next;
    next.holder_id = util::Uuid::new_v4();
    auto got = run_on(rt, pool->lease(std::move(next)));
    ASSERT_TRUE(got.ok());
    got.lease().clear_salvage();
    got.lease().release();

    auto history = read_run_history_now(history_path());
    ASSERT_TRUE(history.ok());
    auto footer = std::find_if(history->begin(), history->end(), [](const HistoryEntry& e) {
      return std::holds_alternative<history::Footer>(e);
    });
    ASSERT_NE(footer, history->end());
    auto at_end = std::find_if(history->begin(), footer, is_work_outcome);
    ASSERT_NE(at_end, footer) << "the run's end wrote no salvage line";
    EXPECT_EQ(std::get<history::Lifecycle>(*at_end).state, "salvaged_locally");
    auto last = std::find_if(history->rbegin(), history->rend(), is_work_outcome);
    ASSERT_NE(last, history->rend());
    const auto& outcome = std::get<history::Lifecycle>(*last);
    EXPECT_EQ(outcome.state, c.outcome) << outcome.detail.value_or("");

    const std::string ref = "korvel/salvage/" + run_id.to_string();
    auto on_origin = testing::git_sync(tmp / "origin.git", {"rev-parse", "--verify", "-q", ref});
    EXPECT_EQ(on_origin.ok(), c.origin_back_for_the_return);
    if (on_origin.ok()) {
      EXPECT_THAT(outcome.detail.value_or(""),
                  HasSubstr("refs/heads/" + ref + " " + std::string(util::trim(*on_origin))));
    }
    // A line after the footer leaves the run ended: a restart does not close
    // it again as lost.
    const std::size_t lines = history->size();
    EXPECT_THAT(close_lost_runs(tmp / "runner"), ::testing::Not(::testing::Contains(run_id)));
    auto again = read_run_history_now(history_path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), lines);
  }
}

TEST_F(RunTaskTest, TaskCancelledMidRunWritesItsEndingAndSalvagesItsDesk) {
  // The daemon's stop cancels the run's task (the drain has sent the run's
  // run_failed): the task still leaves its footer, its index entry, no agent
  // and its desk's work kept.
  ASSERT_TRUE(start_pool());
  FakeCodex fake(codex_script(R"(grandchild 600000
write_file agent.txt half done
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
hang
)"));
  runner.codex.binary = fake.binary();
  auto task = start_task(request());
  std::vector<Msg> seen;
  ASSERT_TRUE(wait_for_msg<Msg::RunStarted>(seen));
  auto agent = agent_group_and_grandchild(fake);
  ASSERT_TRUE(agent.has_value());
  task.cancel();
  ASSERT_TRUE(pump_until_done(task, 500ms, 1h));

  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  ASSERT_FALSE(history->empty());
  // The desk's return, which salvages the work, may follow it.
  auto last_footer = std::find_if(history->rbegin(), history->rend(), [](const HistoryEntry& e) {
    return std::holds_alternative<history::Footer>(e);
  });
  ASSERT_NE(last_footer, history->rend()) << "no footer";
  const auto* footer = std::get_if<history::Footer>(&*last_footer);
  EXPECT_EQ(footer->final_status, "failed");
  EXPECT_EQ(footer->error.value_or(""), kInterruptedRunDetail);
  auto index = load_runs_index(tmp / "runner");
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.count(run_id), 1u);
  EXPECT_EQ(index->runs.at(run_id).status, "failed");
  EXPECT_TRUE(eventually([&] { return gone_from_group(agent->second, agent->first); }));
  // The desk went back with its work salvaged (the task waits for that on
  // the runtime's clock, which the pump raced through).
  workspace::LeaseRequest next;
  next.holder_id = util::Uuid::new_v4();
  auto leasing = pool->lease(std::move(next));
  auto got = run_on(rt, async::with_timeout(std::move(leasing), std::chrono::seconds(60),
                                            async::RealClock::instance()));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok());
  std::string ref = "korvel/salvage/" + run_id.to_string();
  auto files = testing::git_sync(tmp / "origin.git", {"show", "--name-only", "--format=", ref});
  ASSERT_TRUE(files.ok()) << "the desk's work was not salvaged";
  EXPECT_EQ(util::trim(*files), "agent.txt");
  // The run's end made no salvage: its history says where the return took
  // the work.
  auto tip = testing::git_sync(tmp / "origin.git", {"rev-parse", ref});
  ASSERT_TRUE(tip.ok());
  history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  auto outcome = std::find_if(history->rbegin(), history->rend(), is_work_outcome);
  ASSERT_NE(outcome, history->rend()) << "no line says where the work went";
  EXPECT_EQ(std::get<history::Lifecycle>(*outcome).state, "salvaged");
  EXPECT_THAT(std::get<history::Lifecycle>(*outcome).detail.value_or(""),
              HasSubstr("refs/heads/" + ref + " " + std::string(util::trim(*tip))));
  EXPECT_FALSE(state::in_flight_run(state).has_value());
}

// The user's own edit of the clone's configuration, made while no desk was
// leased, is kept by the pool: the next run's history says it was taken.
TEST_F(RunTaskTest, TheNextRunsHistoryTellsWhatThePoolTookInTheConfiguration) {
  ASSERT_TRUE(start_pool());
  ASSERT_TRUE(testing::git_sync(tmp / "clone", {"config", "core.hooksPath", ".husky/_"}).ok());
  FakeCodex fake(codex_script(R"(emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)"));
  runner.codex.binary = fake.binary();
  auto seen = run_task(request());
  EXPECT_EQ(tags(seen).back(), "run_completed") << ::testing::PrintToString(tags(seen));
  auto history = read_run_history_now(history_path());
  ASSERT_TRUE(history.ok());
  std::string told;
  for (const auto& line : *history) {
    const auto* lifecycle = std::get_if<history::Lifecycle>(&line);
    if (lifecycle && lifecycle->state == "workspace_configuration") {
      told += lifecycle->detail.value_or("") + "\n";
    }
  }
  EXPECT_NE(told.find("core.hookspath was .husky/_"), std::string::npos) << told;
  EXPECT_EQ(testing::git_sync(tmp / "clone", {"config", "core.hooksPath"}).value_or(""),
            ".husky/_");
}

}  // namespace
}  // namespace korvel::run
