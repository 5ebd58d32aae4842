// One long poll against the fake cloud: frames to the mailbox once, acks out,
// duplicates acknowledged again, force_refresh handled on the spot.
#include "cloud/long_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/session_test_support.h"
#include "util/json/dom.h"
#include "util/time.h"
#include "util/log.h"

namespace korvel::cloud {
namespace long_poll_test {

using namespace session_test;

nlohmann::json ping_body() { return {{"type", "ping"}, {"ts", "2025-01-01T00:00:00Z"}}; }
nlohmann::json push_body() { return {{"type", "config_push"}}; }
nlohmann::json cancel_body(const std::string& run) { return {{"type", "cancel"}, {"run_id", run}}; }

class LongPollTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    auto [tx, rx] = async::channel<MailboxEntry>(kMailboxCapacity);
    auto [ack_tx, ack_rx] = async::unbounded_channel<std::string>();
    mailbox_ = std::move(rx);
    ack_tx_ = ack_tx;
    ctx_.transport = transport();
    ctx_.hello = hello();
    ctx_.mailbox = tx;
    ctx_.acks = std::move(ack_rx);
    auto opened = run(open_runner_session(ctx_.transport, hello()));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  }

  // The context holds an HTTP client, which must go before the runtime does.
  void TearDown() override {
    ctx_.transport.reset();
    TransportTest::TearDown();
  }

  TransportResult<void> poll() { return run(poll_runner_session(ctx_)); }

  std::vector<MailboxEntry> drain() {
    std::vector<MailboxEntry> out;
    for (;;) {
      auto r = mailbox_.try_recv();
      if (!r.value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  nlohmann::json last_poll_body() {
    auto reqs = cloud_->requests(Endpoint::RunnerPoll);
    return reqs.empty() ? nlohmann::json() : reqs.back().json_body();
  }

  HttpLoopContext ctx_;
  async::Receiver<MailboxEntry> mailbox_;
  async::UnboundedSender<std::string> ack_tx_;
};

TEST_F(LongPollTest, MessageReachesTheMailboxAndItsAckGoesOutWithTheNextPoll) {
  const std::string mid = util::Uuid::new_v4().to_string();
  const std::string stream = cloud_->push_server_message(creds_.runner_id, push_body(), mid);
  ASSERT_TRUE(poll().ok());
  auto entries = drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].message.is<ServerMsg::ConfigPush>());
  EXPECT_EQ(entries[0].stream_id, stream);
  EXPECT_EQ(entries[0].frame_id.to_string(), mid);
  EXPECT_EQ(entries[0].protocol_version, 4u);
  EXPECT_EQ(entries[0].runner_id, ctx_.transport->runner_id);

  // The request: path, headers and the heartbeat facts.
  auto reqs = cloud_->requests(Endpoint::RunnerPoll);
  ASSERT_EQ(reqs.size(), 1u);
  auto session = cloud_->runner(creds_.runner_id)->session_id;
  EXPECT_EQ(reqs[0].path,
            "/api/v1/runner/runners/" + creds_.runner_id + "/sessions/" + *session + "/poll");
  EXPECT_FALSE(reqs[0].header("X-Runner-Protocol-Version").has_value());
  auto body = reqs[0].json_body();
  EXPECT_EQ(body["ack"], nlohmann::json::array());
  EXPECT_EQ(body["status"]["status"], "idle");
  EXPECT_TRUE(body["status"]["in_flight_run"].is_null());
  EXPECT_TRUE(body["status"]["ts"].is_string());
  EXPECT_EQ(body["status"].size(), 3u);

  // The runner loop hands the stream id back; the next poll carries it.
  ack_tx_.send(*entries[0].stream_id);
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(last_poll_body()["ack"], nlohmann::json::array({stream}));
  EXPECT_THAT(cloud_->runner(creds_.runner_id)->acked, ::testing::ElementsAre(stream));
}

// The poll's body is written straight out, without a tree: for every mix of
// acknowledgements, run and hook facts it is the very text the tree of the
// same members dumps to (members in name order, a hook's member winning).
TEST(PollBodyTest, IsTheTextOfTheTreeOfItsMembers) {
  const util::Uuid run = util::Uuid::parse("0b8726c6-7fb2-4afa-a49c-02e6f660b5d1").value();
  const util::Timestamp at = util::system_clock().now();
  struct Case {
    const char* what;
    std::vector<std::string> acks;
    RunnerStatus status;
    std::optional<util::Uuid> run;
    nlohmann::json extra;
  };
  const Case cases[] = {
      {"idle, nothing to acknowledge", {}, RunnerStatus::Idle, std::nullopt, nullptr},
      {"busy with acknowledgements that need escaping",
       {"1-0", "stream \"two\"\n\u0001"},
       RunnerStatus::Busy,
       run,
       nullptr},
      {"hooks that added nothing", {"1-0"}, RunnerStatus::Idle, std::nullopt,
       nlohmann::json::object()},
      {"hooks' facts among the three",
       {},
       RunnerStatus::Busy,
       run,
       {{"observed_run_id", run.to_string()},
        {"approvals_pending", 2},
        {"free_worktrees", 1},
        {"tokens", {{"input", 1}, {"output", 2}, {"total", 3}}},
        {"last_event_summary", "ran `make`\ttwice"}}},
      {"a hook's status wins", {}, RunnerStatus::Idle, std::nullopt, {{"status", "busy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json status = c.extra.is_null() ? nlohmann::json::object() : c.extra;
    nlohmann::json tree = nlohmann::json::object();
    tree["status"] = std::string(wire_name(c.status));
    tree["in_flight_run"] = c.run ? nlohmann::json(c.run->to_string()) : nlohmann::json(nullptr);
    tree["ts"] = util::format_rfc3339(at);
    tree.update(status);
    const nlohmann::json body = {{"ack", c.acks}, {"status", tree}};
    PollFacts facts;
    facts.status = c.status;
    facts.in_flight_run = c.run;
    facts.ts = at;
    facts.extra = c.extra;
    EXPECT_EQ(poll_body(c.acks, std::move(facts)), json::dump(body));
  }
}

TEST_F(LongPollTest, RedeliveredFrameReachesTheMailboxOnceAndIsAckedAgain) {
  const std::string stream = cloud_->push_server_message(creds_.runner_id, push_body());
  ASSERT_TRUE(poll().ok());
  ASSERT_EQ(drain().size(), 1u);
  // The cloud never saw an ack and delivers the frame again.
  cloud_->requeue_unacked(creds_.runner_id);
  ASSERT_TRUE(poll().ok());
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(ctx_.pending_acks.size(), 1u);
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(last_poll_body()["ack"], nlohmann::json::array({stream}));
  EXPECT_TRUE(drain().empty());
}

// The cloud's liveness probe is answered by its acknowledgement alone: it
// never reaches the runner loop (which has nothing to do with it).
TEST_F(LongPollTest, PingIsAcknowledgedHereAndNeverReachesTheMailbox) {
  const std::string stream = cloud_->push_server_message(creds_.runner_id, ping_body());
  ASSERT_TRUE(poll().ok());
  EXPECT_TRUE(drain().empty());
  EXPECT_THAT(ctx_.pending_acks, ::testing::ElementsAre(stream));
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(last_poll_body()["ack"], nlohmann::json::array({stream}));
}

TEST_F(LongPollTest, ForceRefreshIsHandledHereAndAcknowledged) {
  ASSERT_TRUE(poll().ok());  // the access token is in hand now
  const auto refreshes = cloud_->request_count(Endpoint::RunnerRefresh);
  const std::string stream = cloud_->push_server_message(
      creds_.runner_id, {{"type", "force_refresh"}, {"reason", "rotation"}});
  ASSERT_TRUE(poll().ok());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), refreshes + 1);
  EXPECT_THAT(ctx_.pending_acks, ::testing::ElementsAre(stream));

  // A failing refresh still acknowledges the frame.
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::server_error(500));
  const std::string second =
      cloud_->push_server_message(creds_.runner_id, {{"type", "force_refresh"}});
  ASSERT_TRUE(poll().ok());
  EXPECT_THAT(ctx_.pending_acks, ::testing::ElementsAre(second));
}

// A frame the runner cannot read (an unknown kind) is acknowledged at once,
// with one warning naming its id and kind, so the cloud does not hand it out
// again for ever: with a message id or without one (which no seen-frame set
// could ever tell again).
TEST_F(LongPollTest, UnreadableFrameIsAcknowledgedAndSaidOnce) {
  for (const std::string& mid : {util::Uuid::new_v4().to_string(), std::string()}) {
    SCOPED_TRACE(mid);
    util::log::CaptureSink logs;
    const std::string stream =
        mid.empty()
            ? cloud_->push_server_message(creds_.runner_id, {{"type", "no_such_kind"}})
            : cloud_->push_server_message(creds_.runner_id, {{"type", "no_such_kind"}}, mid);
    ASSERT_TRUE(poll().ok());
    EXPECT_TRUE(drain().empty());
    EXPECT_THAT(ctx_.pending_acks, ::testing::ElementsAre(stream));
    std::size_t warned = 0;
    for (const auto& r : logs.records()) {
      if (r.message.find("failed to parse server message") == std::string::npos) continue;
      ++warned;
      EXPECT_EQ(r.field("type"), std::optional<std::string>("no_such_kind")) << r.line();
      if (!mid.empty()) {
        EXPECT_EQ(r.field("mid"), std::optional<std::string>(mid)) << r.line();
      }
    }
    EXPECT_EQ(warned, 1u);
    ASSERT_TRUE(poll().ok());
    EXPECT_EQ(last_poll_body()["ack"], nlohmann::json::array({stream}));
    ctx_.pending_acks.clear();
  }
}

TEST_F(LongPollTest, FrameWhoseMidIsNotAUuidGetsARandomFrameId) {
  cloud_->push_server_message(creds_.runner_id, cancel_body(util::Uuid::new_v4().to_string()),
                              "not-a-uuid");
  ASSERT_TRUE(poll().ok());
  auto entries = drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].frame_id.version(), 4);
}

TEST_F(LongPollTest, ReplyErrorsAreClassified) {
  struct Case {
    const char* name;
    Fault fault;
    TransportError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"evicted", Fault::evicted("replaced"), TransportError::Kind::SessionEvicted, "replaced"},
      {"malformed", Fault::malformed_body(200, "{"), TransportError::Kind::Protocol, "poll body: "},
      {"rate limited", Fault::rate_limited(), TransportError::Kind::RateLimited, ""},
      {"expired token", Fault::auth(AuthCode::AccessTokenExpired),
       TransportError::Kind::AccessTokenExpired, ""},
      {"server", Fault::server_error(502), TransportError::Kind::Server, ""},
      {"cut body", Fault::truncate_body(), TransportError::Kind::Network, "transfer closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->inject_fault(Endpoint::RunnerPoll, c.fault);
    auto r = poll();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.text));
  }
  // curl resends once on a reused connection that died, so the drop must stay.
  cloud_->set_fault(Endpoint::RunnerPoll, Fault::drop());
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
}

TEST_F(LongPollTest, APollGivesUpFiveSecondsPastTheInterval) {
  // At an interval of 0 the poll may take 5 s: a reply after 3 s is read, one
  // after 8 s is a time-out.
  ctx_.long_poll_interval_secs = 0;
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::delay_by(3s));
  EXPECT_TRUE(poll().ok());
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::delay_by(8s));
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Timeout);
}

TEST_F(LongPollTest, NoSessionIsAProtocolError) {
  {
    auto g = ctx_.transport->state.try_lock();
    (*g)->current_session.reset();
  }
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "protocol: no active session");
}

TEST_F(LongPollTest, ClosedMailboxEndsThePollWithLocalOrTeardown) {
  mailbox_.close();
  cloud_->push_server_message(creds_.runner_id, push_body());
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "local: runner mailbox closed: channel closed");

  ctx_.teardown = std::make_shared<std::atomic<bool>>(true);
  cloud_->push_server_message(creds_.runner_id, push_body());
  r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "local teardown: runner mailbox closed after teardown: channel closed");
}

TEST(SeenFramesTest, RemembersUpToItsCapacity) {
  SeenFrames seen(3);
  EXPECT_FALSE(seen_frame_lookup(seen, "a"));
  EXPECT_TRUE(seen_frame_lookup(seen, "a"));
  EXPECT_FALSE(seen_frame_lookup(seen, ""));
  EXPECT_FALSE(seen_frame_lookup(seen, ""));  // never recorded
  EXPECT_FALSE(seen_frame_lookup(seen, "b"));
  EXPECT_FALSE(seen_frame_lookup(seen, "c"));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen_frame_lookup(seen, "d"));  // "a" goes
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen_frame_lookup(seen, "a"));
  EXPECT_TRUE(seen_frame_lookup(seen, "c"));
}

TEST(SeenFramesTest, FullSizeSetForgetsTheOldestAfter4096Others) {
  SeenFrames seen;
  EXPECT_FALSE(seen.lookup("first"));
  for (int i = 0; i < 4095; ++i) seen.lookup("f" + std::to_string(i));
  EXPECT_TRUE(seen.lookup("first"));
  seen.lookup("one more");
  EXPECT_FALSE(seen.lookup("first"));
}

}  // namespace long_poll_test
}  // namespace korvel::cloud
