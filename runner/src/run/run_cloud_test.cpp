// The run task over HTTP: its messages posted to the fake cloud through the
// runner's transport, as the daemon's runners send them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "cloud/cloud_client.h"
#include "cloud/retry_policy.h"
#include "cloud/session_transport.h"
#include "run/approval_router.h"
#include "run/event_mirror.h"
#include "run/history.h"
#include "run/recovery.h"
#include "run/run_task.h"
#include "run/run_test_support.h"
#include "state/approval_posts.h"
#include "state/chat_drain.h"
#include "state/chat_posts.h"
#include "state/open_chat_turns.h"
#include "state/outbound_sender.h"
#include "state/run_endings.h"
#include "state/shared_state.h"
#include "state/status_build.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/path_text.h"

namespace korvel::run {
namespace {

using namespace std::chrono_literals;

class RunOverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::testing::FakeCloudOptions options;
    options.poll_hold = 100ms;
    cloud_ = std::make_unique<korvel::testing::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
    creds_ = cloud_->add_runner();
    ASSERT_TRUE(korvel::testing::make_repo(tmp_.path() / "work").ok());
    codex_ = korvel::testing::install_fake(FAKE_CODEX, tmp_.path(), "codex");
  }
  void TearDown() override {
    rt_.shutdown(std::chrono::milliseconds(500));
    cloud_->stop();
  }

  std::shared_ptr<cloud::RunnerTransport> transport() {
    cloud::RunnerTokenStore store;
    store.credentials_path = tmp_.path() / "credentials.toml";
    auto id = util::Uuid::parse(creds_.runner_id).value();
    {
      auto g = store.state->try_lock();
      (*g)->runner_id = id;
      (*g)->runner_name = creds_.runner_name;
      (*g)->refresh_token = creds_.refresh_token;
      (*g)->refresh_token_generation = creds_.refresh_token_generation;
    }
    cloud::CredentialsWriter keep = [](std::string, cloud::RunnerTokenStore,
                                       std::uint64_t) -> async::awaitable<Status> {
      co_return Status();
    };
    auto client = cloud::new_cloud_client(rt_.get_executor(), cloud_->base_url(), 60s);
    if (!client) throw std::runtime_error("no cloud client");
    return std::make_shared<cloud::RunnerTransport>(std::move(store), std::move(client).value(), id,
                                                    std::move(keep));
  }

  // `link`: a transport an earlier context of the test made (a second one
  // would hold the refresh token the first rotated).
  std::shared_ptr<state::RunContext> context(
      const std::string& script, std::shared_ptr<cloud::RunnerTransport> link = nullptr) {
    korvel::testing::write_file(tmp_.path() / "script", script);
    config::RunnerConfig runner;
    runner.name = creds_.runner_name;
    runner.runner_id = util::Uuid::parse(creds_.runner_id).value();
    runner.workspace.working_dir = tmp_.path() / "work";
    runner.codex.binary = util::path_to_utf8(codex_);
    config::Config config;
    config.runner = {runner};
    auto ctx = std::make_shared<state::RunContext>();
    ctx->runner_dir = tmp_.path() / "runner";
    ctx->config = config;
    ctx->runner = runner;
    ctx->state = state::new_shared_state(config);
    ctx->approval_router = std::make_shared<ApprovalRouter>();
    ctx->outbound = state::OutboundSender::direct(link ? std::move(link) : transport());
    ctx->outbound.approvals = std::make_shared<state::ApprovalPosts>(ctx->approval_router);
    ctx->outbound.approvals->wire_id = [](std::string_view id) { return approval_wire_id(id); };
    state::set_approval_router(ctx->state, ctx->approval_router);
    return ctx;
  }

  korvel::testing::TempDir tmp_;
  std::filesystem::path codex_;
  async::Runtime rt_{3};
  std::unique_ptr<korvel::testing::FakeCloud> cloud_;
  korvel::testing::RunnerCredentials creds_;
};

TEST_F(RunOverHttpTest, CodexRunPostsAcceptEventsAndCompletion) {
  auto ctx = context(R"(expect initialize {"result":{}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Done."}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
  util::Uuid run_id = util::Uuid::new_v4();
  state::RunRequest req;
  req.prompt = "Fix it";
  req.run_id = run_id;
  Status st = test::run_on(rt_, run_assigned(std::move(req), ctx));
  ASSERT_TRUE(st.ok()) << st.error().full();

  std::vector<std::string> actions;
  std::set<std::string> keys;
  std::vector<nlohmann::json> events;
  for (const auto& post : cloud_->runner_posts()) {
    if (post.run_id != run_id.to_string()) continue;
    if (actions.empty() || actions.back() != post.action || post.action != "events") {
      actions.push_back(post.action);
    }
    EXPECT_TRUE(keys.insert(post.idempotency_key).second)
        << "repeated key " << post.idempotency_key;
    if (post.action == "events") {
      for (const auto& e : post.body["events"]) events.push_back(e);
    }
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"accept", "started", "events", "complete"}));
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
}

// What the history and the cloud hold of one flooding run's 2,000 messages.
struct FloodOutcome {
  std::size_t history_messages = 0;
  std::string final_status;
  bool completed_posted = false;
  std::size_t cloud_events = 0;  // distinct sequence numbers posted
  std::int64_t last_seq = 0;
  std::size_t accounted = 0;  // messages mirrored one by one or counted in summaries
};

class FloodRunTest : public RunOverHttpTest {
 protected:
  // Runs the flooding agent to its end. With `refused_until_footer`, every
  // run_events post is refused until the history has its footer.
  FloodOutcome flood(bool refused_until_footer) {
    if (refused_until_footer) {
      cloud_->set_fault(korvel::testing::Endpoint::RunEvents,
                        korvel::testing::Fault::server_error(503));
    }
    auto ctx = context(R"(expect initialize {"result":{}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
flood_messages 2000
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)");
    util::Uuid run_id = util::Uuid::new_v4();
    state::RunRequest req;
    req.prompt = "Flood";
    req.run_id = run_id;
    auto task = rt_.spawn(run_assigned(std::move(req), ctx));
    const auto history_file = run_history_path(tmp_.path() / "runner", run_id);
    FloodOutcome out;
    if (refused_until_footer) {
      // The local record is complete while the cloud still refuses the events
      // (the last flushes before run_completed wait out their bounds): then
      // the cloud recovers, and takes them all.
      bool footer_written = false;
      for (int i = 0; i < 12000 && !footer_written && !task.is_finished(); ++i) {
        auto lines = read_run_history_now(history_file);
        footer_written =
            lines.ok() && !lines->empty() && std::holds_alternative<history::Footer>(lines->back());
        if (!footer_written) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(footer_written);
      cloud_->clear_faults(korvel::testing::Endpoint::RunEvents);
    }
    auto ended = test::run_on(rt_, task.join());
    EXPECT_TRUE(ended.has_value() && ended->ok());

    auto history = read_run_history_now(history_file);
    EXPECT_TRUE(history.ok());
    if (!history.ok() || history->empty()) return out;
    for (const auto& e : *history) {
      const auto* ev = std::get_if<history::CodexEvent>(&e);
      if (ev && ev->method == "item/completed") ++out.history_messages;
    }
    if (const auto* footer = std::get_if<history::Footer>(&history->back())) {
      out.final_status = footer->final_status;
      // For the record, not asserted: how long the agent's output took to be read.
      const auto& header = std::get<history::Header>(history->front());
      std::cout << "[ figures  ] header to footer: "
                << (footer->ts.unix_millis() - header.started_at.unix_millis()) << " ms\n";
    }
    std::map<std::int64_t, nlohmann::json> by_seq;  // a refused batch is posted again
    for (const auto& post : cloud_->runner_posts()) {
      if (post.run_id != run_id.to_string()) continue;
      out.completed_posted = out.completed_posted || post.action == "complete";
      if (post.action != "events") continue;
      for (const auto& e : post.body["events"]) by_seq[e["seq"].get<std::int64_t>()] = e;
    }
    out.cloud_events = by_seq.size();
    if (!by_seq.empty()) out.last_seq = by_seq.rbegin()->first;
    for (const auto& [seq, e] : by_seq) {
      if (e["kind"] == "agent/message") ++out.accounted;
      if (e["kind"] == "agent/stream_activity") {
        out.accounted += e["payload"]["kind_counts"].value("agent/message", 0u);
      }
    }
    return out;
  }
};

TEST_F(FloodRunTest, FloodingAgentIsNotHeldUpByAFailingEventsEndpoint) {
  // Every run_events post is refused for the whole run: the agent's 2,000
  // messages still all reach the history, and the run still completes.
  FloodOutcome got = flood(/*refused_until_footer=*/true);
  EXPECT_EQ(got.history_messages, 2000u);
  EXPECT_EQ(got.final_status, "completed");
  EXPECT_TRUE(got.completed_posted);
  // Past the buffer's bound messages were counted into summaries, not held:
  // the cloud has far fewer events than the agent printed, yet each message
  // is either mirrored or counted.
  ASSERT_GT(got.cloud_events, 0u);
  EXPECT_EQ(got.last_seq, static_cast<std::int64_t>(got.cloud_events));
  EXPECT_LT(got.cloud_events, kMirrorBufferLimit + 50);
  EXPECT_EQ(got.accounted, 2000u);
}

TEST_F(FloodRunTest, AFlushDeadlineThatPassesWhileABatchWaitsLosesNoEvent) {
  // Time runs 50 times faster: the one-second flush deadline passes every
  // 20 ms, so it is often due at the very moment the agent's next batch has
  // been read. The batch must still be handled, not dropped with the read.
  async::ScaledClock fast(50);
  async::ScopedClock use(fast);
  FloodOutcome got = flood(/*refused_until_footer=*/false);
  // The cloud's count is not asserted here: at this pace a loaded machine can
  // let every send of the last flush outrun its shrunken bound.
  EXPECT_EQ(got.history_messages, 2000u);
  EXPECT_EQ(got.final_status, "completed");
  EXPECT_TRUE(got.completed_posted);
}

// A lost run's report that the cloud refuses for longer than one post's
// retries is not dropped: it is sent again until the cloud takes it, and only
// then does the run's record go.
TEST_F(RunOverHttpTest, ARefusedLostRunReportIsSentAgainUntilTheCloudTakesIt) {
  // 91 s of one post's retries take a second.
  async::ScaledClock fast(100);
  async::ScopedClock use(fast);
  const std::filesystem::path dir = tmp_.path() / "runner";
  const util::Uuid run_id = util::Uuid::new_v4();
  ASSERT_TRUE(record_admitted_run(dir, run_id).ok());  // killed before its history
  auto ids = close_lost_runs(dir);
  ASSERT_EQ(ids, std::vector<util::Uuid>{run_id});
  cloud_->set_fault(korvel::testing::Endpoint::RunAction, korvel::testing::Fault::respond(503));
  auto lost = std::make_shared<LostRuns>(dir, ids);
  ASSERT_TRUE(lost->start_reporting());
  auto reporting = rt_.spawn(report_lost_runs(lost, state::OutboundSender::direct(transport())));
  // Twice as many refusals as one post makes attempts.
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        return cloud_->request_count(korvel::testing::Endpoint::RunAction) >=
               2 * cloud::kPostMaxAttempts;
      },
      60s));
  EXPECT_TRUE(pending_runs(dir).get(run_id).has_value());
  cloud_->clear_faults();
  EXPECT_TRUE(test::run_on(rt_, reporting.join()));
  std::size_t reports = 0;
  for (const auto& post : cloud_->runner_posts()) {
    if (post.run_id == run_id.to_string() && post.action == "fail") {
      ++reports;
      EXPECT_EQ(post.body.value("reason", ""), "daemon_restart");
    }
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_FALSE(pending_runs(dir).get(run_id).has_value());
  EXPECT_TRUE(close_lost_runs(dir).empty());
}

// A lost run's report whose every try of one post reached the cloud but
// lost its answer goes again, later, as the very same post: the cloud
// replays it (a report made again carries another time, and the cloud
// refuses a key it knows with another body), as does one answered with
// anything but the cloud's own final refusal (a 400 whose code says nothing
// final). One the cloud refuses for good (the run unknown) is its last word:
// dropped, the record goes, the reporter ends.
TEST_F(RunOverHttpTest, ALostRunReportGoesAgainAsItWasAndARefusedOneIsDropped) {
  struct Case {
    const char* what;
    korvel::testing::Fault fault;
    bool final;
  };
  const Case cases[] = {
      {"every answer lost", korvel::testing::Fault::drop().handled_first(), false},
      {"a 400 that is not final", korvel::testing::Fault::respond(400), false},
      {"refused", korvel::testing::Fault::respond(404, R"({"error":"run_not_found"})"), true},
  };
  async::ScaledClock fast(100);
  async::ScopedClock use(fast);
  // One for both cases: a second would hold the refresh token the first rotated.
  const std::shared_ptr<cloud::RunnerTransport> link = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    cloud_->clear_requests();
    const std::filesystem::path dir = tmp_.path() / c.what;
    const util::Uuid run_id = util::Uuid::new_v4();
    ASSERT_TRUE(record_admitted_run(dir, run_id).ok());  // killed before its history
    auto ids = close_lost_runs(dir);
    ASSERT_EQ(ids, std::vector<util::Uuid>{run_id});
    cloud_->set_fault(korvel::testing::Endpoint::RunAction, c.fault);
    auto lost = std::make_shared<LostRuns>(dir, ids);
    ASSERT_TRUE(lost->start_reporting());
    auto reporting = rt_.spawn(report_lost_runs(lost, state::OutboundSender::direct(link)));
    // The fault is on the post's first request at least; for lost answers, on
    // every try of the first post, so the report goes again only later.
    const std::size_t faulted = c.fault.kind == korvel::testing::Fault::Kind::Drop
                                    ? std::size_t{cloud::kPostMaxAttempts}
                                    : std::size_t{1};
    ASSERT_TRUE(cloud_->wait_until(
        [&] { return cloud_->request_count(korvel::testing::Endpoint::RunAction) >= faulted; },
        60s));
    cloud_->clear_faults();
    // Polled on the real clock: the test's runtime runs on a faster one.
    bool forgotten = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !forgotten && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      forgotten = !pending_runs(dir).get(run_id).has_value();
    }
    ASSERT_TRUE(forgotten) << "the lost run's record is still kept";
    EXPECT_TRUE(test::run_on(rt_, reporting.join()));
    std::set<std::string> bodies;
    std::size_t refused_reuse = 0;
    for (const auto& r : cloud_->requests()) {
      if (r.endpoint != korvel::testing::Endpoint::RunAction) continue;
      bodies.insert(r.body);
      if (r.status == 422) ++refused_reuse;
    }
    EXPECT_EQ(bodies.size(), 1u) << "the report was made again";
    EXPECT_EQ(refused_reuse, 0u);
    if (!c.final) {
      EXPECT_GT(cloud_->request_count(korvel::testing::Endpoint::RunAction), faulted)
          << "the report did not go again";
    } else {
      EXPECT_EQ(cloud_->request_count(korvel::testing::Endpoint::RunAction), 1u)
          << "a refused report was sent again";
    }
  }
}

// A run whose agent completed before the daemon stopped in its salvage is
// reported as completed, with the agent's payload and end.
TEST_F(RunOverHttpTest, ALostRunWhoseAgentCompletedIsReportedCompleted) {
  const std::filesystem::path dir = tmp_.path() / "runner";
  const util::Uuid run_id = util::Uuid::new_v4();
  ASSERT_TRUE(record_admitted_run(dir, run_id).ok());
  auto writer = test::run_on(rt_, open_run_history(dir, run_id));
  ASSERT_TRUE(writer.ok());
  const util::Timestamp agent_end = util::system_clock().now();
  for (HistoryEntry entry :
       {HistoryEntry(history_header(run_id, "p", std::nullopt, agent_end)),
        HistoryEntry(history::Lifecycle{agent_end, std::string(kAgentCompletedState),
                                        std::string(R"({"conclusion":"success"})")})}) {
    ASSERT_TRUE(test::run_on(rt_, append_history_entry(*writer, std::move(entry))).ok());
  }
  auto ids = close_lost_runs(dir);
  ASSERT_EQ(ids, std::vector<util::Uuid>{run_id});
  auto lost = std::make_shared<LostRuns>(dir, ids);
  ASSERT_TRUE(lost->start_reporting());
  auto reporting = rt_.spawn(report_lost_runs(lost, state::OutboundSender::direct(transport())));
  EXPECT_TRUE(test::run_on(rt_, reporting.join()));
  std::vector<std::string> actions;
  for (const auto& post : cloud_->runner_posts()) {
    if (post.run_id != run_id.to_string()) continue;
    actions.push_back(post.action);
    if (post.action == "complete") {
      EXPECT_NE(post.body.dump().find("success"), std::string::npos) << post.body.dump();
    }
  }
  EXPECT_EQ(actions, std::vector<std::string>{"complete"});
  EXPECT_FALSE(pending_runs(dir).get(run_id).has_value());
}

// A run's agent that asks to run a command and completes once answered.
constexpr const char* kAskingScript = R"(expect initialize {"result":{}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"threadId":"th-1","turnId":"t1","approvalId":"call-1","command":"make deploy","reason":"deploy"}}
expect_reply 0
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";

// The run's approvals/ requests: their keys, and how many the cloud took.
struct ApprovalPostsSeen {
  std::set<std::string> keys;
  std::size_t requests = 0;
  std::size_t taken = 0;
};

ApprovalPostsSeen approval_posts_of(const korvel::testing::FakeCloud& cloud,
                                    const util::Uuid& run) {
  ApprovalPostsSeen seen;
  for (const auto& r : cloud.requests()) {
    if (r.path.find(run.to_string() + "/approvals/") == std::string::npos) continue;
    ++seen.requests;
    seen.keys.insert(r.header("Idempotency-Key").value_or(""));
    seen.taken += r.status / 100 == 2;
  }
  return seen;
}

// A pending approval request is a post the user waits on: a proxy's page, an
// outage longer than one post's tries, or a reply lost after the cloud took
// it, each ends with the cloud holding the request, under one key, and the
// run then goes on with the answer. Meanwhile the runner's status says the
// run waits for approval.
TEST_F(RunOverHttpTest, AnApprovalRequestIsPostedUntilTheCloudHasIt) {
  struct Case {
    const char* what;
    korvel::testing::Fault fault;
    std::size_t times;
  };
  korvel::testing::Fault page =
      korvel::testing::Fault::respond(404, "<html><body>404 Not Found</body></html>");
  page.content_type = "text/html";
  const Case cases[] = {
      {"a proxy's 404 page", page, 1},
      // More than one post's nine tries: the request waits for the next pass.
      {"503 past one post's tries", korvel::testing::Fault::server_error(503),
       2 * cloud::kPostMaxAttempts},
      {"the reply lost after the cloud took it", korvel::testing::Fault::drop().handled_first(), 1},
  };
  // 91 s of one post's retries take about two seconds; the approval's ten
  // minutes twelve.
  async::ScaledClock fast(50);
  async::ScopedClock use(fast);
  const std::shared_ptr<cloud::RunnerTransport> link = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    auto ctx = context(kAskingScript, link);
    const util::Uuid run_id = util::Uuid::new_v4();
    cloud_->inject_fault(korvel::testing::Endpoint::RunAction,
                         korvel::testing::Fault(c.fault).for_action("approvals"), c.times);
    state::RunRequest req;
    req.prompt = "deploy";
    req.run_id = run_id;
    auto running = rt_.spawn(run_assigned(std::move(req), ctx));
    ASSERT_TRUE(
        cloud_->wait_until([&] { return approval_posts_of(*cloud_, run_id).taken >= 1; }, 60s))
        << "the cloud never had the approval request";
    ipc::RunnerStatusSnapshot status = test::run_on(rt_, state::runner_status_snapshot(ctx->state));
    ASSERT_TRUE(status.current_run.has_value());
    EXPECT_EQ(status.current_run->status, "waiting for approval");
    EXPECT_EQ(status.approvals_pending, 1u);
    // The cloud's user answers.
    auto answered =
        test::run_on(rt_, ctx->approval_router->resolve_cloud_decision(
                              run_id, approval_wire_id("call-1"), ipc::ApprovalDecision::Accept));
    ASSERT_TRUE(answered.has_value());
    Status st = test::run_on(rt_, running.join()).value_or(Err(Error("run task gone")));
    ASSERT_TRUE(st.ok()) << st.error().full();
    const ApprovalPostsSeen seen = approval_posts_of(*cloud_, run_id);
    EXPECT_EQ(seen.keys.size(), 1u) << "the request went under more than one key";
    EXPECT_GT(seen.requests, c.times);
    EXPECT_GE(seen.taken, 1u);
    bool completed = false;
    for (const auto& post : cloud_->runner_posts()) {
      completed |= post.run_id == run_id.to_string() && post.action == "complete";
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(ctx->outbound.approvals->empty());
  }
}

// Nobody waits for a request whose approval was decided here (or has
// expired, or whose run has gone): it is not posted any more, however long
// the cloud stays away.
TEST_F(RunOverHttpTest, AnApprovalDecidedHereIsNotPostedAgain) {
  async::ScaledClock fast(50);
  async::ScopedClock use(fast);
  cloud_->set_fault(korvel::testing::Endpoint::RunAction,
                    korvel::testing::Fault::server_error(503).for_action("approvals"));
  auto ctx = context(kAskingScript);
  const util::Uuid run_id = util::Uuid::new_v4();
  state::RunRequest req;
  req.prompt = "deploy";
  req.run_id = run_id;
  auto running = rt_.spawn(run_assigned(std::move(req), ctx));
  ASSERT_TRUE(
      cloud_->wait_until([&] { return approval_posts_of(*cloud_, run_id).requests >= 2; }, 60s));
  auto answered = test::run_on(
      rt_, ctx->approval_router->resolve_local_decision("call-1", ipc::ApprovalDecision::Accept));
  ASSERT_TRUE(answered.has_value());
  Status st = test::run_on(rt_, running.join()).value_or(Err(Error("run task gone")));
  ASSERT_TRUE(st.ok()) << st.error().full();
  ASSERT_TRUE(cloud_->wait_until([&] { return ctx->outbound.approvals->empty(); }, 30s));
  const std::size_t tried = approval_posts_of(*cloud_, run_id).requests;
  // Two of the reporter's passes on the runtime's clock.
  test::run_on(rt_, async::sleep_for(2 * state::kApprovalPostRetry));
  EXPECT_EQ(approval_posts_of(*cloud_, run_id).requests, tried);
}

// An accept the cloud does not take within its own tries is not dropped: it
// goes again before run_started, and rides in the ending's lead when the
// cloud is still away as the run ends; the cloud ends up with one accept,
// with the workspace as it was probed, ahead of the run's ending.
TEST_F(RunOverHttpTest, AnAcceptTheCloudDidNotTakeGoesBeforeTheStartOrWithTheEnding) {
  struct Case {
    const char* what;
    std::optional<std::size_t> times;  // none: until the run has ended
    bool before_start;
  };
  const Case cases[] = {
      {"an outage past the accept's tries, over before the start",
       std::size_t{cloud::kPostMaxAttempts} + 2, true},
      {"an outage that outlasts the run", std::nullopt, false},
  };
  async::ScaledClock fast(50);
  async::ScopedClock use(fast);
  const std::shared_ptr<cloud::RunnerTransport> link = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    cloud_->clear_requests();
    auto ctx = context(R"(expect initialize {"result":{}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Done."}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)",
                       link);
    ctx->runner_dir = tmp_.path() / c.what;
    ctx->outbound.endings = std::make_shared<state::RunEndings>(ctx->runner_dir);
    auto refused = korvel::testing::Fault::server_error(503).for_action("accept");
    if (c.times) {
      cloud_->inject_fault(korvel::testing::Endpoint::RunAction, refused, *c.times);
    } else {
      cloud_->set_fault(korvel::testing::Endpoint::RunAction, refused);
    }
    const util::Uuid run_id = util::Uuid::new_v4();
    state::RunRequest req;
    req.prompt = "Fix it";
    req.run_id = run_id;
    Status st = test::run_on(rt_, run_assigned(std::move(req), ctx));
    ASSERT_TRUE(st.ok()) << st.error().full();
    cloud_->clear_faults();
    if (!ctx->outbound.endings->empty()) {
      ASSERT_TRUE(ctx->outbound.endings->start_reporting());
      test::run_on(rt_, state::report_run_endings(ctx->outbound.endings, ctx->outbound));
    }
    std::vector<std::string> actions;
    std::set<std::string> accept_keys;
    for (const auto& r : cloud_->requests()) {
      if (r.path.find(run_id.to_string() + "/accept/") != std::string::npos) {
        accept_keys.insert(r.header("Idempotency-Key").value_or(""));
      }
    }
    std::optional<nlohmann::json> accepted;
    for (const auto& post : cloud_->runner_posts()) {
      if (post.run_id != run_id.to_string() || post.replay) continue;
      if (post.action != "events") actions.push_back(post.action);
      if (post.action == "accept") accepted = post.body;
    }
    EXPECT_EQ(accept_keys.size(), 1u) << "the accept went under more than one key";
    ASSERT_TRUE(accepted.has_value()) << "the cloud never had the accept";
    EXPECT_TRUE((*accepted)["workspace_state"].is_object());
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "accept"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "complete"), 1);
    auto place = [&](const char* a) { return std::find(actions.begin(), actions.end(), a); };
    EXPECT_LT(place("accept"), place("complete"));
    if (c.before_start) {
      EXPECT_LT(place("accept"), place("started"));
    }
  }
}

// A chat turn's approval request is such a post too: tried past one post's
// tries until the cloud has it, while the turn's later messages (its
// completion) go out at once behind it rather than wait for it.
TEST_F(RunOverHttpTest, AChatApprovalRequestArrivesWithoutHoldingUpTheTurnsMessages) {
  async::ScaledClock fast(50);
  async::ScopedClock use(fast);
  auto ctx = context("");
  const util::Uuid session = util::Uuid::new_v4();
  const util::Uuid message = util::Uuid::new_v4();
  ipc::ApprovalRecord record;
  record.approval_id = "call-1";
  record.run_id = message;
  record.status = ipc::ApprovalPending{};
  test::run_on(rt_, ctx->approval_router->register_pending_approval(session, record));
  cloud_->inject_fault(korvel::testing::Endpoint::ChatSessionAction,
                       korvel::testing::Fault::server_error(503).for_action("approvals"),
                       2 * cloud::kPostMaxAttempts);
  state::ChatDrain drain;
  state::OutboundSender lanes =
      state::start_chat_posts(rt_.get_executor(), ctx->outbound, session, drain.enter());
  cloud::ClientMsg::ChatApprovalRequest ask;
  ask.chat_session_id = session;
  ask.local_approval_id = "call-1";
  ask.kind = cloud::ApprovalKind::CommandExecution;
  ask.payload = {{"command", "make deploy"}};
  cloud::ClientMsg::ChatMessageCompleted done{
      session, message, std::nullopt, std::nullopt, "completed", util::system_clock().now()};
  EXPECT_TRUE(test::run_on(rt_, state::runner_out_send(lanes, cloud::ClientMsg(ask))).ok());
  EXPECT_TRUE(test::run_on(rt_, state::runner_out_send(lanes, cloud::ClientMsg(done))).ok());
  auto posted = [&](const std::string& action) {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts()) {
      n += p.chat_session_id == session.to_string() && p.action == action && !p.replay;
    }
    return n;
  };
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("complete") == 1; }, 60s));
  EXPECT_EQ(posted("approvals"), 0u) << "the completion waited for the approval's tries";
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("approvals") == 1; }, 60s))
      << "the cloud never had the chat's approval request";
  auto answered = test::run_on(
      rt_, ctx->approval_router->resolve_approval(session, "call-1", ipc::ApprovalDecision::Accept,
                                                  ipc::ApprovalSource::Cloud));
  EXPECT_TRUE(answered.has_value());
  EXPECT_TRUE(cloud_->wait_until([&] { return ctx->outbound.approvals->empty(); }, 30s));
}

// A chat turn's ending is what its user waits for, and so is the refusal of
// a message sent while a turn ran (acknowledged, so never offered again): one
// the cloud refuses for longer than one post's tries goes again, under one
// key, until the cloud has it; the daemon's stop ends the tries, and the lane
// lets go of the stop's wait. (A fixture each: the link a case leaves behind
// is not the next one's.)
class ChatEndingOverHttpTest : public RunOverHttpTest {
 protected:
  // The lost turn's report goes from a daemon's start, not through a
  // session's lanes, and has no stop to end its tries.
  enum class Post { Completion, BusyRefusal, LostTurnReport };

  void ending_past_one_posts_tries(bool stopped, Post post = Post::Completion,
                                   bool link_down = false) {
    async::ScaledClock fast(50);
    async::ScopedClock use(fast);
    auto ctx = context("");
    if (link_down) {
      ctx->outbound.hold = std::make_shared<state::OutboundHold>(ctx->outbound.runner_id);
      ctx->outbound.hold->pause();
    }
    const util::Uuid session = util::Uuid::new_v4();
    const util::Uuid message = util::Uuid::new_v4();
    const bool on_session = post != Post::Completion;  // not one message's
    const auto endpoint = on_session ? korvel::testing::Endpoint::ChatSessionAction
                                  : korvel::testing::Endpoint::ChatMessageAction;
    const std::string path_part =
        on_session ? session.to_string() + "/failed/" : message.to_string() + "/complete/";
    const std::string action = on_session ? "failed" : "complete";
    cloud_->inject_fault(endpoint, korvel::testing::Fault::server_error(503),
                         stopped ? 1000 : 3 * cloud::kPostMaxAttempts);
    state::ChatDrain drain;
    testing::TempDir runner_dir;
    std::shared_ptr<state::LostChatTurns> lost;
    if (post == Post::LostTurnReport) {
      const state::OpenChatTurn turn{session, message};
      lost = std::make_shared<state::LostChatTurns>(std::vector<state::OpenChatTurn>{turn});
      async::spawn(rt_.get_executor(), state::report_lost_chat_turn(runner_dir.path(), lost,
                                                                     ctx->outbound, nullptr, turn));
    } else {
      state::OutboundSender lanes = state::start_chat_posts(
          rt_.get_executor(), ctx->outbound, session, drain.enter(), {}, drain.requested);
      cloud::ClientMsg sent =
          post == Post::BusyRefusal ? cloud::ClientMsg(cloud::ClientMsg::ChatFailed{
                        session, "chat_turn_active", "a chat turn is already running",
                        util::system_clock().now()})
                  : cloud::ClientMsg(cloud::ClientMsg::ChatMessageCompleted{
                        session, message, std::nullopt, std::nullopt, "completed",
                        util::system_clock().now()});
      EXPECT_TRUE(test::run_on(rt_, state::runner_out_send(lanes, std::move(sent))).ok());
    }
    std::set<std::string> keys;
    auto tries = [&] {
      keys.clear();
      std::size_t n = 0;
      for (const auto& r : cloud_->requests(endpoint)) {
        if (r.path.find(path_part) == std::string::npos) continue;
        keys.insert(r.header("Idempotency-Key").value_or(""));
        ++n;
      }
      return n;
    };
    auto posted = [&] {
      std::size_t n = 0;
      for (const auto& p : cloud_->runner_posts()) {
        n += p.chat_session_id == session.to_string() && p.action == action && !p.replay;
      }
      return n;
    };
    if (link_down) {
      // Nothing goes while the link is down; once it is back the post is
      // tried as if it had just been sent.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(tries(), 0u);
      ctx->outbound.hold->resume();
    }
    if (stopped) {
      ASSERT_TRUE(cloud_->wait_until([&] { return tries() > cloud::kPostMaxAttempts; }, 60s))
          << "the post was not tried past one post's tries: " << tries();
      drain.request("daemon_restart", "daemon shutdown requested");
      EXPECT_TRUE(test::run_on(rt_, async::with_timeout(drain.wait_idle(), 30s)))
          << "the lane held the stop";
      EXPECT_EQ(posted(), 0u);
    } else {
      ASSERT_TRUE(cloud_->wait_until([&] { return posted() == 1; }, 60s))
          << "the cloud never had the post";
      EXPECT_GT(tries(), static_cast<std::size_t>(cloud::kPostMaxAttempts));
    }
    EXPECT_EQ(keys.size(), 1u) << "the post went under more than one key";
    if (lost) {
      EXPECT_TRUE(cloud_->wait_until([&] { return lost->empty(); }, 30s));
    }
  }
};

TEST_F(ChatEndingOverHttpTest, AChatTurnsEndingArrivesPastOnePostsTries) {
  ending_past_one_posts_tries(false);
}

TEST_F(ChatEndingOverHttpTest, TheRefusalOfAMessageSentWhileATurnRanArrivesPastOnePostsTries) {
  ending_past_one_posts_tries(false, Post::BusyRefusal);
}

// Sent while the link is down: it waits for the link, not in its hold (which
// took it as sent and dropped it when its one try on resume failed).
TEST_F(ChatEndingOverHttpTest, AChatTurnsEndingSentWhileTheLinkWasDownArrivesPastOnePostsTries) {
  ending_past_one_posts_tries(false, Post::Completion, true);
}

TEST_F(ChatEndingOverHttpTest, ALostTurnsReportMadeWhileTheLinkWasDownArrivesPastOnePostsTries) {
  ending_past_one_posts_tries(false, Post::LostTurnReport, true);
}

TEST_F(ChatEndingOverHttpTest, TheDaemonsStopEndsTheTriesOfAChatTurnsEnding) {
  ending_past_one_posts_tries(true);
}

}  // namespace
}  // namespace korvel::run
