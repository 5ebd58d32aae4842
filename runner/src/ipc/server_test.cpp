#include "ipc/server.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "ipc/server_test_util.h"
#include "platform/os_error.h"
#include "testing/support/temp_dir.h"
#include "util/log.h"

namespace korvel::ipc {
namespace {

using testing::FakeHandlers;
using testing::run;
using testing::TestServer;
namespace log = util::log;

// Raw line I/O on a client connection, for what ipc_call cannot send.
struct RawClient {
  async::Runtime& rt;
  IpcConnection conn;

  void send(std::string_view line) {
    auto w = run(rt, conn.stream().write_line(line));
    if (!w.ok()) throw std::runtime_error(w.error().full());
  }
  // The next reply line, or none at the end of the stream (or on a failure).
  std::optional<std::string> read() {
    auto r = run(rt, conn.stream().read_line());
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  Response read_reply() {
    auto line = read();
    if (!line) throw std::runtime_error("stream ended before a reply");
    auto reply = deserialize_response(*line);
    if (!reply.ok()) throw std::runtime_error(reply.error().full());
    return std::move(reply).value();
  }
};

RpcError error_of(const Response& r) {
  if (auto* e = std::get_if<response::Error>(&r)) return e->error;
  throw std::runtime_error("not an error reply: " + std::string(result_name(r)));
}

class ServerTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  std::shared_ptr<FakeHandlers> handlers = std::make_shared<FakeHandlers>();
  std::unique_ptr<TestServer> server;

  void start(IpcServerOptions options = {}) {
    server = std::make_unique<TestServer>(rt, handlers, options);
  }
  RawClient raw() { return RawClient{rt, server->connect()}; }
  // The server still serves: a fresh client gets its status.
  void expect_serving() {
    Response r = server->call(request::StatusGet{});
    EXPECT_EQ(result_name(r), "status");
  }
};

TEST_F(ServerTest, EachMethodGetsItsReply) {
  start();
  const util::Uuid run_id = util::Uuid::new_v4();
  struct Case {
    Request request;
    std::string_view result;
  };
  const std::vector<Case> cases = {
      {request::RunnerActivateLocal{"r"}, "ack"},
      {request::StatusGet{}, "status"},
      {request::RunsList{std::nullopt, std::nullopt}, "runs"},
      {request::RunsGet{run_id, std::nullopt}, "run"},
      {request::ApprovalsList{}, "approvals"},
      {request::ApprovalsDecide{"appr-1", ApprovalDecision::Decline, std::nullopt}, "ack"},
      {request::DoctorRun{}, "doctor"},
      {request::RunnerReconnect{}, "ack"},
      {request::RunnerDisconnect{}, "ack"},
      {request::RunnerRemoveLocal{"r"}, "ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.request)));
    Response r = server->call(c.request);
    EXPECT_EQ(result_name(r), c.result);
  }
  auto got = std::get<response::Run>(server->call(request::RunsGet{run_id, std::nullopt}));
  EXPECT_EQ(got.detail.summary.run_id, run_id);
  EXPECT_EQ(handlers->reconnects, 1);
  EXPECT_EQ(handlers->disconnects, 1);
  EXPECT_EQ(handlers->decided_ids(), std::vector<std::string>{"appr-1"});
  EXPECT_EQ(handlers->stops, 0);
}

TEST_F(ServerTest, HandlerFailureIs500WithItsOutermostMessageOnly) {
  start();
  handlers->failure = Error("inner cause").context("run not found");
  const std::vector<Request> failing = {
      request::RunnerActivateLocal{"r"},
      request::ConfigGet{},
      request::RunsList{},
      request::RunsGet{},
      request::ApprovalsList{},
      request::ApprovalsDecide{"a"},
      request::DoctorRun{},
      request::RunnerRemoveLocal{"r"},
  };
  auto raw_client = raw();
  for (const auto& request : failing) {
    SCOPED_TRACE(std::string(method_name(request)));
    std::string line = serialize_request(request);
    line.pop_back();
    raw_client.send(line);  // one connection: an error reply leaves it open
    EXPECT_EQ(error_of(raw_client.read_reply()), (RpcError{500, "run not found"}));
  }
}

TEST_F(ServerTest, LinesAreFramedTrimmedAndAnsweredInOrder) {
  start();
  auto c = raw();
  // Pipelined without waiting: blanks get nothing, CRLF is a line end, an
  // unknown method is a 400 and the connection goes on.
  c.send("");
  c.send(" \t ");
  c.send(R"({"method":"status_get"})"
         "\r");
  c.send(R"({"method":"nope"})");
  c.send(R"({"method":"runner_reconnect"})");
  EXPECT_EQ(result_name(c.read_reply()), "status");
  RpcError bad = error_of(c.read_reply());
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(bad.message.starts_with("invalid request: unknown variant `nope`")) << bad.message;
  EXPECT_EQ(result_name(c.read_reply()), "ack");
}

TEST_F(ServerTest, InvalidUtf8EndsTheConnectionWithoutReply) {
  log::CaptureSink sink;
  start();
  auto c = raw();
  c.send("{\"method\":\"status_get\xff\"}");
  EXPECT_EQ(c.read(), std::nullopt);
  EXPECT_TRUE(sink.contains("ipc conn error: stream did not contain valid UTF-8"));
  expect_serving();
}

TEST_F(ServerTest, OversizedLineGets400AndTheConnectionCloses) {
  start();
  auto c = raw();
  // The server stops reading at the cap, so the rest may not go out.
  (void)run(rt, c.conn.stream().write_line(std::string(kMaxRequestLine + 1, 'x')));
  RpcError e = error_of(c.read_reply());
  EXPECT_EQ(e.code, 400);
  EXPECT_EQ(e.message, "invalid request: line longer than 4194304 bytes");
  EXPECT_EQ(c.read(), std::nullopt);
  expect_serving();
}

TEST_F(ServerTest, GarbageNeverTakesTheServerDown) {
  start();
  const std::vector<std::string> lines = {
      R"({"method":"status_get")",                         // truncated
      R"({"method":"runs_get","params":{"run_id":"x"}})",  // bad UUID
      std::string("\0\0\0{", 4),                           // NULs
      "\xc3\x28",                                          // invalid UTF-8
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",  // deep nesting
      std::string(kMaxRequestLine + 10, '{'),                       // oversized
      "}{][\"\\u00zz",
      R"({"method":"status_get"} trailing)",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    auto c = raw();
    (void)run(rt, c.conn.stream().write_line(line));  // an oversized one may not all go out
    auto reply = c.read();
    if (reply) {
      auto decoded = deserialize_response(*reply);
      ASSERT_TRUE(decoded.ok()) << *reply;
      EXPECT_EQ(error_of(*decoded).code, 400);
    }
    expect_serving();
  }
}

TEST_F(ServerTest, ConnectionWithoutFirstLineIsClosedAtTheLimit) {
  start(IpcServerOptions{.idle_limit = std::chrono::milliseconds(50)});
  auto silent = raw();
  EXPECT_EQ(silent.read(), std::nullopt);  // closed by the server, no reply
  expect_serving();
}

// After a request, a connection that sends nothing more is closed at the same
// bound: idle clients cannot hold their slots for ever.
// The limit is on a manual clock: on real time the first request itself could
// come later than the limit on a loaded machine.
TEST_F(ServerTest, ConnectionIdleAfterARequestIsClosedAtTheLimit) {
  {
    async::ManualClock clock;
    async::ScopedClock use(clock);
    start(IpcServerOptions{.idle_limit = std::chrono::seconds(30)});
    auto idle = raw();
    idle.send(R"({"method":"status_get"})");
    EXPECT_EQ(result_name(idle.read_reply()), "status");
    // Once the server waits for the next line, its limit passes.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(31));
    EXPECT_EQ(idle.read(), std::nullopt);
  }
  // On the real clock again: a connection served now outlives the test, and
  // its waits must not reach the manual clock once that is gone.
  expect_serving();
}

// A line that has begun must end within its own bound, whatever the idle one.
TEST_F(ServerTest, PartialLineIsClosedAtTheLineLimit) {
  start(IpcServerOptions{.idle_limit = std::chrono::seconds(60),
                         .line_limit = std::chrono::milliseconds(50)});
  auto slow = raw();
  ASSERT_TRUE(run(rt, slow.conn.stream().write_part(R"({"method":)")).ok());
  EXPECT_EQ(slow.read(), std::nullopt);
  expect_serving();
}

// What all connections buffer for unfinished lines shares one budget: past
// it a client is told the daemon is busy, and the budget comes back when the
// lines are gone.
TEST_F(ServerTest, BufferedRequestBytesShareOneBudget) {
  start(IpcServerOptions{.max_line = 256 * 1024,
                         .request_buffer_budget = 300 * 1024,
                         .line_limit = std::chrono::seconds(1)});
  // Three unfinished lines of 200 KiB cannot all be held in 300 KiB: the one
  // that finds the budget spent is answered busy; the others are closed when
  // their lines do not end in time.
  const std::string part(200 * 1024, ' ');
  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(raw());
    (void)run(rt, clients.back().conn.stream().write_part(part));
  }
  int busy = 0;
  for (auto& c : clients) {
    auto line = c.read();
    if (!line) continue;
    auto reply = deserialize_response(*line);
    ASSERT_TRUE(reply.ok()) << *line;
    RpcError e = error_of(*reply);
    EXPECT_EQ(e.code, 503);
    EXPECT_EQ(e.message, "daemon busy: no room left for buffered request bytes");
    ++busy;
  }
  EXPECT_GE(busy, 1);
  clients.clear();
  // Once they are gone, their room is back: a long request line is served.
  const std::string padded = R"({"method":"status_get"})" + std::string(200 * 1024, ' ');
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    auto c = raw();
    auto sent = run(rt, c.conn.stream().write_line(padded));
    auto line = c.read();
    served = sent.ok() && line && line->starts_with(R"({"result":"status")");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// A full server makes room for a new client by closing the connection that
// has been idle the longest; only when every slot is in use (here: status
// subscribers) is the new client refused with 503.
TEST_F(ServerTest, AFullServerClosesTheIdlestConnectionOrRefusesWith503) {
  start(IpcServerOptions{.max_connections = 2});
  auto a = raw();
  auto b = raw();
  for (auto* c : {&a, &b}) {  // both served, then idle
    c->send(R"({"method":"status_get"})");
    EXPECT_EQ(result_name(c->read_reply()), "status");
  }
  auto c = raw();
  c.send(R"({"method":"status_get"})");
  EXPECT_EQ(result_name(c.read_reply()), "status");
  EXPECT_EQ(a.read(), std::nullopt);  // the idlest made room
  b.send(R"({"method":"status_get"})");
  EXPECT_EQ(result_name(b.read_reply()), "status");

  // Both slots subscribed: nothing to close.
  b.send(R"({"method":"status_subscribe"})");
  c.send(R"({"method":"status_subscribe"})");
  for (auto* s : {&b, &c}) EXPECT_EQ(result_name(s->read_reply()), "status");
  auto extra = raw();
  RpcError busy = error_of(extra.read_reply());
  EXPECT_EQ(busy.code, 503);
  EXPECT_EQ(busy.message, kTooManyClients);
  EXPECT_EQ(extra.read(), std::nullopt);

  // A slot frees once a subscriber leaves.
  { auto leaving = std::move(c); }
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    // A refused client may find its end closed before it writes.
    auto next = raw();
    auto sent = run(rt, next.conn.stream().write_line(R"({"method":"status_get"})"));
    auto line = next.read();
    served = sent.ok() && line && line->starts_with(R"({"result":"status")");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// A crowd beyond the limit: each client turned away hears why, through the
// client's own call, however many come at once and whether or not its
// request reached the daemon before the daemon closed the connection.
TEST_F(ServerTest, EveryClientOfAFloodBeyondTheLimitHearsTheRefusal) {
  start(IpcServerOptions{.max_connections = 2, .busy_replies = 1});
  auto a = raw();
  auto b = raw();
  for (auto* s : {&a, &b}) {  // slots that nothing may close
    s->send(R"({"method":"status_subscribe"})");
    EXPECT_EQ(result_name(s->read_reply()), "status");
  }
  std::vector<IpcConnection> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(server->connect());
  for (IpcConnection& c : crowd) {
    auto reply = run(rt, ipc_call(c, request::StatusGet{}));
    ASSERT_TRUE(reply.ok()) << reply.error().full();
    RpcError refused = error_of(*reply);
    EXPECT_EQ(refused.code, kServerBusyCode);
    EXPECT_EQ(refused.message, kTooManyClients);
  }
}

// In a burst of new clients, one accepted but not served yet is not closed
// for the next: it would get a reset without any reply. The newcomer is told
// the daemon is busy instead.
TEST_F(ServerTest, AClientNotServedYetIsNotClosedForANewcomer) {
  start(IpcServerOptions{.max_connections = 2});
  auto a = raw();
  auto b = raw();
  // The accept loop takes clients in the order they connected: both hold
  // their slots when the third comes.
  auto extra = raw();
  RpcError busy = error_of(extra.read_reply());
  EXPECT_EQ(busy.code, 503);
  EXPECT_EQ(busy.message, kTooManyClients);
  for (auto* c : {&a, &b}) {
    c->send(R"({"method":"status_get"})");
    EXPECT_EQ(result_name(c->read_reply()), "status");
  }
}

// Fails the first accepts with the given errors, then accepts for real.
class FlakyAcceptor final : public IpcAcceptor {
 public:
  FlakyAcceptor(std::unique_ptr<IpcAcceptor> real, std::vector<int> errors)
      : real_(std::move(real)), errors_(std::move(errors)) {}
  async::awaitable<Result<platform::LocalStream>> accept() override {
    if (next_ < errors_.size()) co_return Err(platform::os_error(errors_[next_++]));
    co_return co_await real_->accept();
  }

 private:
  std::unique_ptr<IpcAcceptor> real_;
  std::vector<int> errors_;
  std::size_t next_ = 0;
};

TEST_F(ServerTest, FailedAcceptsAreRetriedAndTheServerGoesOn) {
  log::CaptureSink sink;
  IpcServerOptions options{.accept_backoff_min = std::chrono::milliseconds(1),
                           .accept_backoff_max = std::chrono::milliseconds(4)};
  auto wrap = [](std::unique_ptr<IpcAcceptor> real) -> std::unique_ptr<IpcAcceptor> {
    return std::make_unique<FlakyAcceptor>(std::move(real),
                                           std::vector<int>{EMFILE, ENFILE, EMFILE, EBADF});
  };
  std::mutex m;
  std::vector<std::optional<std::string>> heard;
  options.on_accept_trouble = [&](std::optional<std::string> trouble) {
    std::lock_guard lock(m);
    heard.push_back(std::move(trouble));
  };
  server = std::make_unique<TestServer>(rt, handlers, options, wrap);
  expect_serving();
  // One streak: its first failure and its end, nothing of the retries.
  EXPECT_TRUE(
      sink.contains("accepting IPC client failed; retrying with a back-off: Too many open files"));
  EXPECT_FALSE(sink.contains("Bad file descriptor"));
  EXPECT_TRUE(sink.contains("accepting IPC clients again"));
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], std::optional<std::string>("Too many open files (os error 24)"));
  EXPECT_EQ(heard[1], std::nullopt);
}

TEST_F(ServerTest, StopIdIsAStopRequestAndNeverAnApproval) {
  start();
  Response r = server->call(request::ApprovalsDecide{"__stop__", ApprovalDecision::Accept, {}});
  EXPECT_EQ(result_name(r), "ack");
  // The stop is requested once the ack is out, so it may land just after it.
  for (int i = 0; i < 5000 && handlers->stops == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(handlers->stops, 1);
  EXPECT_TRUE(handlers->decided_ids().empty());
  // Any other decision is answered and ignored.
  for (auto decision : {ApprovalDecision::Decline, ApprovalDecision::AcceptForSession}) {
    EXPECT_EQ(result_name(server->call(request::ApprovalsDecide{"__stop__", decision, {}})), "ack");
  }
  // Only that exact id.
  server->call(request::ApprovalsDecide{"__stop__ ", ApprovalDecision::Accept, {}});
  server->call(request::ApprovalsDecide{"__STOP__", ApprovalDecision::Accept, {}});
  EXPECT_EQ(handlers->stops, 1);
  EXPECT_EQ(handlers->decided_ids(), (std::vector<std::string>{"__stop__ ", "__STOP__"}));
}

TEST_F(ServerTest, ChatRequestsReachTheChatHandlerAndStreamTheirFrames) {
  start();
  auto c = raw();
  const std::string session = util::Uuid::new_v4().to_string();
  c.send(R"({"method":"chat_warm","params":{"chat_session_id":")" + session +
         R"(","mode":"full_access"}})");
  auto progress = c.read();
  ASSERT_TRUE(progress);
  auto event = deserialize_response(*progress, Revision::kDesktop);
  ASSERT_TRUE(event.ok()) << *progress;
  EXPECT_EQ(result_name(*event), "chat_event");
  EXPECT_EQ(result_name(c.read_reply()), "ack");
  c.send(R"({"method":"chat_warm","params":{"chat_session_id":")" + session +
         R"(","mode":"yolo"}})");
  RpcError bad = error_of(c.read_reply());
  EXPECT_EQ(bad.code, 400);
  EXPECT_NE(bad.message.find("unknown variant `yolo`"), std::string::npos) << bad.message;
  EXPECT_EQ(handlers->chat_methods_asked(), std::vector<std::string>{"chat_warm"});
}

TEST_F(ServerTest, WithoutAChatRuntimeEveryChatMethodGetsAClearError) {
  handlers->chat_runtime = unavailable_chat_runtime();
  start();
  const util::Uuid session = util::Uuid::new_v4();
  const std::vector<Request> chats = {
      request::ChatWarm{session},
      request::ChatSend{session, util::Uuid::new_v4(), "hello"},
      request::ChatCancel{session},
      request::ChatClose{session},
      request::ChatDecide{session, "la-1", ApprovalDecision::Accept},
  };
  for (const auto& chat : chats) {
    const std::string method(method_name(chat));
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(server->call(chat)),
              (RpcError{501, "chat sessions are not available on this daemon (" + method + ")"}));
  }
}

// ---------------------------------------------------------------------------
// The status stream.

struct Subscriber {
  RawClient client;
  explicit Subscriber(RawClient c) : client(std::move(c)) {
    client.send(R"({"method":"status_subscribe"})");
  }
  // result name and the version the frame's snapshot shows
  std::pair<std::string, std::uint64_t> frame() {
    Response r = client.read_reply();
    if (auto* s = std::get_if<response::Status>(&r))
      return {"status", s->snapshot.daemon.uptime_secs};
    if (auto* d = std::get_if<response::StatusDelta>(&r))
      return {"status_delta", d->snapshot.daemon.uptime_secs};
    throw std::runtime_error("not a status frame: " + std::string(result_name(r)));
  }
};

TEST_F(ServerTest, SubscriptionStartsWithStatusThenSendsDeltas) {
  start();
  Subscriber fresh(raw());
  EXPECT_EQ(fresh.frame(), (std::pair<std::string, std::uint64_t>{"status", 0}));
  handlers->publish();
  EXPECT_EQ(fresh.frame(), (std::pair<std::string, std::uint64_t>{"status_delta", 1}));

  // The status changed since start: a new subscriber gets a delta at once.
  Subscriber late(raw());
  EXPECT_EQ(late.frame().first, "status");
  EXPECT_EQ(late.frame(), (std::pair<std::string, std::uint64_t>{"status_delta", 1}));
}

TEST_F(ServerTest, ABurstOfChangesCoalescesAndTheLastStateArrives) {
  using Frame = std::pair<std::string, std::uint64_t>;
  start();
  handlers->publish();
  Subscriber sub(raw());
  EXPECT_EQ(sub.frame(), (Frame{"status", 1}));
  EXPECT_EQ(sub.frame(), (Frame{"status_delta", 1}));
  // The first change of the burst wakes the subscription, whose snapshot is
  // held until all 100 have landed: they fold into the frames after it.
  handlers->hold_snapshots();
  for (int i = 0; i < 100; ++i) handlers->publish();
  handlers->release();
  EXPECT_EQ(sub.frame(), (Frame{"status_delta", 101}));
  // At most one more frame for the burst: the next change comes right after.
  handlers->publish();
  int extra = 0;
  for (auto f = sub.frame(); f.second != 102; f = sub.frame()) {
    EXPECT_EQ(f, (Frame{"status_delta", 101}));
    ++extra;
  }
  EXPECT_LE(extra, 1);
}

// Subscribers have a share of the slots of their own: past it the oldest is
// closed for the newcomer, so subscribers alone never lock requests out.
TEST_F(ServerTest, SubscribersBeyondTheirShareCloseTheOldest) {
  using Frame = std::pair<std::string, std::uint64_t>;
  start(IpcServerOptions{.max_connections = 4, .max_subscribers = 2});
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < 5; ++i) {
    subs.push_back(std::make_unique<Subscriber>(raw()));
    EXPECT_EQ(subs.back()->frame().first, "status");
  }
  // The three oldest were closed in turn; the two newest stay and see changes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(subs[i]->client.read(), std::nullopt) << i;
  handlers->publish();
  for (int i = 3; i < 5; ++i) EXPECT_EQ(subs[i]->frame(), (Frame{"status_delta", 1})) << i;
  // Requests find a slot, also two at once beside the subscribers.
  auto a = raw();
  auto b = raw();
  for (auto* c : {&a, &b}) {
    c->send(R"({"method":"status_get"})");
    EXPECT_EQ(result_name(c->read_reply()), "status");
  }
}

TEST_F(ServerTest, SubscriberThatLeavesIsDroppedAndOtherRequestsAreIgnored) {
  log::CaptureSink sink;
  start();
  const std::size_t baseline = handlers->subscribers();
  {
    Subscriber sub(raw());
    EXPECT_EQ(sub.frame().first, "status");
    sub.client.send(R"({"method":"status_get"})");  // not a request any more
    handlers->publish();
    EXPECT_EQ(sub.frame().first, "status_delta");
    EXPECT_EQ(handlers->subscribers(), baseline + 1);
  }
  // Noticed without any further change.
  for (int i = 0; i < 500 && handlers->subscribers() != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handlers->subscribers(), baseline);
  expect_serving();
  // A client leaving its stream is no fault: nothing is logged for it.
  EXPECT_FALSE(sink.contains("ipc conn error")) << ::testing::PrintToString(sink.lines());
}

// A subscriber's input is not a request: partial lines it sends are dropped
// unread, and hold nothing of the budget other clients' requests need.
TEST_F(ServerTest, SubscribersHoldingPartialLinesLockNoOneOut) {
  start(IpcServerOptions{.max_line = 256 * 1024, .request_buffer_budget = 100 * 1024});
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < 4; ++i) {
    subscribers.push_back(std::make_unique<Subscriber>(raw()));
    EXPECT_EQ(subscribers.back()->frame().first, "status");
    // Together far more than the budget, each without its line feed.
    ASSERT_TRUE(
        run(rt, subscribers.back()->client.conn.stream().write_part(std::string(60 * 1024, 'x')))
            .ok());
  }
  // The subscribers stay, and see changes.
  handlers->publish();
  for (auto& sub : subscribers) EXPECT_EQ(sub->frame().first, "status_delta");
  // A request line of its own still fits the budget.
  const std::string padded = R"({"method":"status_get"})" + std::string(60 * 1024, ' ');
  for (int i = 0; i < 3; ++i) {
    auto c = raw();
    c.send(padded);
    EXPECT_EQ(result_name(c.read_reply()), "status");
  }
}

// A plain socket client, for a test that must know how much of what it sent
// the server has read (the socket's unread bytes, SIOCOUTQ).
class PlainClient {
 public:
  explicit PlainClient(const std::filesystem::path& endpoint) {
    socklen_t len = 0;
    sockaddr_un addr = testing::socket_file_addr(ipc_socket_file(endpoint), &len);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("connect: " + platform::os_error_text(errno));
    const timeval bound{60, 0};  // a reply that never comes fails the test, not the suite
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  ~PlainClient() { ::close(fd_); }

  // False when the server has closed its end.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits until the server has read every byte sent so far.
  bool all_read() const {
    for (int i = 0; i < 6000; ++i) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The reply's result name, or "" when the stream ends without one.
  std::string reply() {
    std::string line;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (c != '\n') return "";
    auto decoded = deserialize_response(line);
    if (!decoded.ok()) return "undecodable: " + line.substr(0, 200);
    if (auto* e = std::get_if<response::Error>(&*decoded)) return "error: " + e->error.message;
    return std::string(result_name(*decoded));
  }

 private:
  int fd_ = -1;
};

// A request line that fits the budget is served however its bytes arrive and
// whoever else is connected: a buffer that cannot double within the budget
// grows by what the line needs, and a connection gives its room back once its
// line is read, not when it closes.
TEST_F(ServerTest, ALineWithinTheBudgetIsServedHoweverItArrives) {
  struct Case {
    std::string_view name;
    std::size_t first_part;    // sent and read by the server before the rest; 0: sent whole
    bool served_client_stays;  // a client served the same line before stays connected
  };
  const Case cases[] = {
      {"sent whole", 0, false},
      {"read part-way past half the buffer", 40000, false},
      {"beside a served client that stays", 0, true},
      {"part-way, beside a served client", 40000, true},
  };
  const std::string line = R"({"method":"status_get"})" + std::string(60 * 1024, ' ') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    start(IpcServerOptions{.max_line = 256 * 1024, .request_buffer_budget = 100 * 1024});
    std::optional<PlainClient> stays;
    if (c.served_client_stays) {
      stays.emplace(server->endpoint());
      ASSERT_TRUE(stays->send(line));
      ASSERT_EQ(stays->reply(), "status");
    }
    PlainClient client(server->endpoint());
    std::string_view rest = line;
    if (c.first_part > 0) {
      ASSERT_TRUE(client.send(rest.substr(0, c.first_part)));
      ASSERT_TRUE(client.all_read());
      rest.remove_prefix(c.first_part);
    }
    (void)client.send(rest);  // a refusing server may have closed its end
    EXPECT_EQ(client.reply(), "status");
  }
}

// A subscriber that stops reading lasts one write limit: once a frame is not
// taken in time nothing more is written to it (no error reply that would wait
// out the limit again).
TEST_F(ServerTest, StuckSubscriberEndsAtTheFirstWriteLimit) {
  async::ManualClock clock;
  async::ScopedClock use(clock);
  start(IpcServerOptions{.write_limit = std::chrono::seconds(30)});
  const std::size_t baseline = handlers->subscribers();
  Subscriber sub(raw());
  EXPECT_EQ(sub.frame().first, "status");
  // Changes until the socket's buffers are full and a frame write waits.
  auto a_write_waits = [&] {
    for (int i = 0; i < 200000; ++i) {
      const std::size_t built = handlers->snapshots_built();
      handlers->publish();
      for (int spin = 0; spin < 1000 && handlers->snapshots_built() == built; ++spin) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (handlers->snapshots_built() == built && clock.sleeper_count() > 0) return true;
    }
    return false;
  };
  // The write that waited fails and the connection ends. On a loaded machine
  // the write may only have been slow to go out: then the server takes the
  // change it had not built yet, and the clock moves again only once a write
  // waits again. Anything else ends the attempts.
  bool served_on = true;
  for (int attempt = 0; attempt < 20 && served_on; ++attempt) {
    ASSERT_TRUE(a_write_waits());
    const std::size_t built = handlers->snapshots_built();
    clock.advance(std::chrono::seconds(31));
    served_on = false;
    for (int i = 0; i < 1000 && handlers->subscribers() != baseline && !served_on; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      served_on = handlers->snapshots_built() != built;
    }
  }
  // Nothing waits on the clock any more: no second write is waiting out a
  // limit of its own.
  auto settled = [&] { return handlers->subscribers() == baseline && clock.sleeper_count() == 0; };
  for (int i = 0; i < 1000 && !settled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handlers->subscribers(), baseline);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

// ---------------------------------------------------------------------------
// Configuration over the socket.

class ConfigServerTest : public ServerTest {
 protected:
  korvel::testing::TempDir dir;
  config::Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
  std::filesystem::path file = dir / "config" / "config.toml";

  void SetUp() override {
    korvel::testing::write_file(file,
                                "# hand-written\nversion = 2\n\n[daemon]\n"
                                "cloud_url = \"https://cloud.example.test\"\n");
    handlers->paths = paths;
    start();
  }
};

TEST_F(ConfigServerTest, GetReadsTheFileAsItIsNow) {
  auto first = std::get<response::Config>(server->call(request::ConfigGet{}));
  EXPECT_EQ(first.config["daemon"]["cloud_url"], "https://cloud.example.test");
  korvel::testing::write_file(file, "version = 2\n[daemon]\ncloud_url = \"https://other.test\"\n");
  auto second = std::get<response::Config>(server->call(request::ConfigGet{}));
  EXPECT_EQ(second.config["daemon"]["cloud_url"], "https://other.test");
}

TEST_F(ConfigServerTest, UpdateMergesSavesAndPublishes) {
  const auto v0 = handlers->version();
  auto patch = nlohmann::json{{"daemon", {{"log_level", "debug"}}}, {"unknown_member", 1}};
  EXPECT_EQ(result_name(server->call(request::ConfigUpdate{patch, "no-such-runner"})), "ack");
  auto now = std::get<response::Config>(server->call(request::ConfigGet{}));
  EXPECT_EQ(now.config["daemon"]["log_level"], "debug");
  EXPECT_EQ(now.config["daemon"]["cloud_url"], "https://cloud.example.test");
  EXPECT_EQ(korvel::testing::read_file(file).find("# hand-written"), std::string::npos);
  EXPECT_EQ(handlers->version(), v0 + 1);
}

TEST_F(ConfigServerTest, RefusedOrUndecodablePatchWritesNothing) {
  const std::string before = korvel::testing::read_file(file);
  struct Case {
    nlohmann::json patch;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"workdir", nlohmann::json::array({{{"name", "w"}, {"path", "/r"}, {"pool_size", 0}}})}},
       400,
       "invalid config: "},
      {{{"daemon", nullptr}}, 500, "invalid type: null"},
      {nlohmann::json(7), 500, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    RpcError e = error_of(server->call(request::ConfigUpdate{c.patch, std::nullopt}));
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.message.starts_with(c.message)) << e.message;
    EXPECT_EQ(korvel::testing::read_file(file), before);
  }
}

// ---------------------------------------------------------------------------
// A peer of another user.

std::optional<std::pair<sockaddr_un, socklen_t>> address_of(const std::filesystem::path& endpoint) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = ipc_socket_file(endpoint).string();
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

// The other user can reach the socket (its folders are opened to them), so
// what refuses them is the server's own check of the peer's uid.
TEST_F(ServerTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop a child to nobody";
  log::CaptureSink sink;
  start();
  auto addr = address_of(server->endpoint());
  ASSERT_TRUE(addr);
  testing::open_to_other_users(ipc_socket_file(server->endpoint()));
  // The child uses raw system calls only (it is a fork of a threaded process).
  // Exit status: 0 refused (the server closed without a reply), 1 answered,
  // 2 setup failed, 3 could not connect (the test would not reach the check).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0)
      ::_exit(3);
    const char req[] = "{\"method\":\"status_get\"}\n";
    (void)::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);  // the server may have closed it
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_serving();
  EXPECT_TRUE(sink.contains("refused IPC client of another user (uid 65534"));
}

}  // namespace
}  // namespace korvel::ipc
