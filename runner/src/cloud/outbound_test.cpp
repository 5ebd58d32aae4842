// Outbound dispatch: the endpoint of each message kind, the shared key of
// retries, the refused kinds and the queued-run fallback.
#include "cloud/outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/session_test_support.h"
#include "util/log.h"

namespace korvel::cloud {
namespace outbound_test {

using namespace session_test;
namespace log = util::log;

const util::Uuid kRun = *util::Uuid::parse("11111111-2222-4333-8444-555555555555");
const util::Uuid kChat = *util::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const util::Uuid kMsg = *util::Uuid::parse("99999999-8888-4777-8666-555555555555");

class OutboundTest : public TransportTest {
 protected:
  TransportResult<void> send(const std::shared_ptr<RunnerTransport>& t, ClientMsg msg,
                             util::Uuid id = util::Uuid::new_v4()) {
    RunnerOutbound env{id, std::move(msg)};
    return run(post_outbound(t, std::move(env)));
  }
};

TEST_F(OutboundTest, EachKindGoesToItsEndpoint) {
  ClientMsg::RunCompleted completed;
  completed.run_id = kRun;
  ClientMsg::RunFailed failed;
  failed.run_id = kRun;
  ClientMsg::ChatMessageCompleted chat_done;
  chat_done.chat_session_id = kChat;
  chat_done.message_id = kMsg;
  chat_done.status = "completed";
  ClientMsg::ChatFailed chat_failed;
  chat_failed.chat_session_id = kChat;
  ClientMsg::Accept accept;
  accept.run_id = kRun;
  const std::string run = "/api/v1/runner/runs/" + kRun.to_string();
  const std::string chat = "/api/v1/runner/chat/sessions/" + kChat.to_string();
  struct Case {
    ClientMsg msg;
    std::string path;
  };
  std::vector<Case> cases = {
      {accept, run + "/accept/"},
      {completed, run + "/complete/"},
      {failed, run + "/fail/"},
      {chat_done, chat + "/messages/" + kMsg.to_string() + "/complete/"},
      {chat_failed, chat + "/failed/"},
  };
  auto t = transport();
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    const util::Uuid id = util::Uuid::new_v4();
    ASSERT_TRUE(send(t, c.msg, id).ok());
    auto reqs = cloud_->requests();
    ASSERT_FALSE(reqs.empty());
    const auto& last = reqs.back();
    EXPECT_EQ(last.path, c.path);
    EXPECT_EQ(last.header("Idempotency-Key"), id.to_string());
    EXPECT_EQ(last.json_body()["type"], std::string(c.msg.tag()));
  }
}

TEST(OutboundRouteTest, ActionWordsAreNotTheMessageNames) {
  using Op = OutboundRoute::Operation;
  ClientMsg::RunPaused paused;
  ClientMsg::RunAwaitingReauth reauth;
  ClientMsg::RunEvents events;
  ClientMsg::ChatEvent chat_event;
  ClientMsg::ChatMessageStarted chat_started;
  ClientMsg::ChatClosed closed;
  EXPECT_EQ(outbound_route(paused).action, "pause");
  EXPECT_EQ(outbound_route(reauth).action, "awaiting-reauth");
  EXPECT_EQ(outbound_route(events).operation, Op::RunEvents);
  EXPECT_EQ(outbound_route(chat_event).action, "events");
  EXPECT_EQ(outbound_route(chat_started).operation, Op::ChatMessageAction);
  EXPECT_EQ(outbound_route(closed).action, "closed");
  EXPECT_EQ(outbound_route(ClientMsg::Heartbeat{}).operation, Op::None);
}

TEST_F(OutboundTest, HelloHeartbeatAndByeAreRefusedWithoutARequest) {
  auto t = transport();
  for (ClientMsg msg : {ClientMsg(ClientMsg::Hello{}), ClientMsg(ClientMsg::Heartbeat{}),
                        ClientMsg(ClientMsg::Bye{})}) {
    auto r = send(t, msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "protocol: Hello/Heartbeat/Bye are not first-class messages on HTTP; they are "
              "folded into session-open/poll/close");
  }
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(OutboundTest, RetriesShareTheKeyAndEqualMessagesGetDifferentKeys) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  auto t = transport();
  ClientMsg::RunCompleted completed;
  completed.run_id = kRun;
  cloud_->inject_fault(Endpoint::RunAction, Fault::server_error(502), 2);
  ASSERT_TRUE(send(t, completed).ok());
  ASSERT_TRUE(send(t, completed).ok());
  auto reqs = cloud_->requests(Endpoint::RunAction);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("Idempotency-Key"), reqs[2].header("Idempotency-Key"));
  EXPECT_NE(reqs[2].header("Idempotency-Key"), reqs[3].header("Idempotency-Key"));
}

TEST_F(OutboundTest, MissingQueuedEndpointFallsBackToAnEarlyAcceptUntilTheNextOpen) {
  log::CaptureSink sink;
  cloud_->set_queued_endpoint_present(false);
  auto t = transport();
  ClientMsg::RunQueued queued;
  queued.run_id = kRun;
  const util::Uuid id = util::Uuid::new_v4();
  ASSERT_TRUE(send(t, queued, id).ok());
  EXPECT_TRUE(t->queued_endpoint_missing);
  auto accepts = cloud_->requests(Endpoint::RunAction);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].header("Idempotency-Key"), id.to_string() + "-accept-on-enqueue");
  auto body = accepts[0].json_body();
  EXPECT_EQ(body["type"], "accept");
  EXPECT_EQ(body["workspace_state"],
            (nlohmann::json{{"branch", nullptr}, {"head", nullptr}, {"dirty", false}}));

  // The next one goes straight to the accept, without a line.
  ASSERT_TRUE(send(t, queued).ok());
  EXPECT_EQ(cloud_->request_count(Endpoint::RunQueued), 1u);
  std::size_t info = 0;
  for (const auto& r : sink.records())
    info += r.message.starts_with("cloud has no runs/<id>/queued/");
  EXPECT_EQ(info, 1u);

  // A session open clears the flag: the queued endpoint is tried again.
  ASSERT_TRUE(run(open_runner_session(t, hello())).ok());
  EXPECT_FALSE(t->queued_endpoint_missing);
  ASSERT_TRUE(send(t, queued).ok());
  EXPECT_EQ(cloud_->request_count(Endpoint::RunQueued), 2u);
}

TEST_F(OutboundTest, QueuedRunNotFoundIsIgnoredWithoutFallback) {
  cloud_->inject_fault(Endpoint::RunQueued, Fault::respond(404, R"({"error":"run_not_found"})"));
  auto t = transport();
  ClientMsg::RunQueued queued;
  queued.run_id = kRun;
  ASSERT_TRUE(send(t, queued).ok());
  EXPECT_FALSE(t->queued_endpoint_missing);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 0u);
}

TEST_F(OutboundTest, QueuedFailuresNeverReachTheCaller) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  cloud_->set_fault(Endpoint::RunQueued, Fault::server_error(500));
  auto t = transport();
  ClientMsg::RunQueued queued;
  queued.run_id = kRun;
  log::CaptureSink sink;
  ASSERT_TRUE(send(t, queued).ok());
  EXPECT_EQ(cloud_->request_count(Endpoint::RunQueued), 9u);
  EXPECT_TRUE(sink.contains("queued post failed; ignoring"));
}

}  // namespace outbound_test
}  // namespace korvel::cloud
