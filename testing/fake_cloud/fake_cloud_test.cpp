// The fake cloud's state machine, driven over real HTTP with a plain blocking client.
#include "testing/fake_cloud/fake_cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include <future>
#include <memory>
#include <string>

namespace korvel::fake_cloud_test {
namespace fake_cloud_test {

using namespace std::chrono_literals;
using korvel::testing::AuthCode;
using korvel::testing::Endpoint;
using korvel::testing::FakeCloud;
using korvel::testing::FakeCloudOptions;
using korvel::testing::Fault;
using korvel::testing::RunnerCredentials;
using Json = nlohmann::json;

// Serves as the content type of the posts and also as the Accept value of the REST tests.
constexpr const char* kJson = "application/json";

// Builds a new value at each call, so a test can erase or change a member without affecting
// others. The null members have to be present: a hello without project_slug is refused with 400.
// The double braces around codex make agent_versions an object; a single pair would make it the
// array ["codex", "1.0"].
Json hello() {
  return {{"version", "0.1.23-rc.7"},
          {"os", "linux"},
          {"arch", "x86_64"},
          {"status", "idle"},
          {"in_flight_run", nullptr},
          {"project_slug", nullptr},
          {"host_label", "devbox"},
          {"working_dir", ""},
          {"agent_versions", {{"codex", "1.0"}}}};
}

// An empty vector becomes "ack": [], so the member is present in polls that acknowledge nothing.
// The time stamp is fixed so that OpenPollMessageAck can find the same text again in
// last_heartbeat.
Json poll_body(const std::vector<std::string>& acks) {
  return {{"ack", acks},
          {"status",
           {{"status", "idle"}, {"in_flight_run", nullptr}, {"ts", "2024-05-01T10:00:00.500Z"}}}};
}

// A runner as the production client would hold it: credentials, access token, session.
struct Runner {
  // Keeps the refresh token that add_runner handed out. connected_runner() spends it in its one
  // refresh and does not store the rotated token here, so refreshing with this one again would
  // count as a replay.
  RunnerCredentials creds;
  // The bearer token of the session, poll and post requests; tests of refused or machine tokens
  // overwrite it by hand.
  std::string access;
  // Written by open() when the reply is 200; a refused open leaves the earlier id in place.
  std::string session;
};

class FakeCloudTest : public ::testing::Test {
 protected:
  // The hold of 150 ms replaces the default of 25 s, so a poll that finds no frames costs a test
  // little time. A failed ASSERT in SetUp makes googletest skip the test body, so no test runs
  // against a server that did not start.
  void SetUp() override {
    FakeCloudOptions options;
    options.poll_hold = 150ms;
    options.machine_poll_hold = 150ms;
    options.threads = 16;
    cloud_ = std::make_unique<FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
  }

  // Hands out a new client, and with it a new connection, per call, so a poll held on one thread
  // does not block requests made on another. URL encoding is off so that paths go out as written,
  // including the escape in "ENG%2D1". The read timeout of 10 s also bounds the tests that set a
  // hold of 30 s: a poll that is not woken ends there without a result.
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(cloud_->base_url());
    c->set_read_timeout(10, 0);
    c->set_url_encode(false);
    return c;
  }

  // The refresh token itself is the bearer credential here; the body carries nothing.
  httplib::Result refresh(const std::string& runner_id, const std::string& refresh_token) {
    return client()->Post("/api/v1/runner/runners/" + runner_id + "/refresh/",
                          {{"Authorization", "Bearer " + refresh_token}}, "{}", kJson);
  }

  // Returned by value, so a caller can add its own headers, such as Idempotency-Key, to the copy
  // it gets.
  httplib::Headers runner_headers(const Runner& r) {
    return {{"Authorization", "Bearer " + r.access}, {"X-Runner-Id", r.creds.runner_id}};
  }

  // Adds the protocol version that a session open must carry; polls and posts go without it. On
  // success the new session id is stored in `r`, so later calls with r.session address the new
  // session, while the server has ended the previous one.
  httplib::Result open(Runner& r) {
    auto headers = runner_headers(r);
    headers.emplace("X-Runner-Protocol-Version", "4");
    auto res = client()->Post("/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/", headers,
                              hello().dump(), kJson);
    if (res && res->status == 200) r.session = Json::parse(res->body)["session_id"];
    return res;
  }

  // The session id is a parameter of its own, so that a test can poll with one that has been
  // replaced or closed. The path ends in "/poll" without a slash; with one it is a different path
  // and answers 404.
  httplib::Result poll(const Runner& r, const std::string& session,
                       const std::vector<std::string>& acks = {}) {
    return client()->Post(
        "/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/" + session + "/poll",
        runner_headers(r), poll_body(acks).dump(), kJson);
  }

  // Adds a runner, refreshes its token and opens a session.
  Runner connected_runner() {
    Runner r;
    r.creds = cloud_->add_runner();
    auto res = refresh(r.creds.runner_id, r.creds.refresh_token);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a Runner.
    EXPECT_TRUE(res && res->status == 200);
    r.access = Json::parse(res->body)["access_token"];
    auto opened = open(r);
    EXPECT_TRUE(opened && opened->status == 200);
    return r;
  }

  // Needs a result that holds a JSON reply; tests that expect a refusal look at the status or the
  // raw body instead.
  static Json frames(const httplib::Result& res) { return Json::parse(res->body)["messages"]; }

  // Created in SetUp, and googletest builds a new fixture object for each test, so runners, faults
  // and the request log do not carry over from one test to the next.
  std::unique_ptr<FakeCloud> cloud_;
};

// The server's side of a keep-alive connection sends each reply without
// waiting for the client's delayed ACK: the accepted socket has TCP_NODELAY.
// The fake runs in this process, so its accepted socket is among our own
// descriptors: the one whose local port is the fake's and whose peer is ours.
TEST_F(FakeCloudTest, AcceptedConnectionsSendWithoutNagleDelay) {
  httplib::Client c(cloud_->base_url());
  // Keep-alive leaves the connection open after the reply. Without it the accepted socket could
  // already be closed when the descriptors are searched.
  c.set_keep_alive(true);
  auto first = c.Get("/__fake/requests");
  // Any reply will do, whatever its status: the request is there to make the server accept a
  // connection.
  ASSERT_TRUE(first);

  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets, such as files, pipes and the one that reads this
    // directory, and so passes over them.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    // Picks the server's side of the connection: the client's socket has the fake's port as its
    // peer port, not as its local one. sin_port is in network byte order, hence ntohs.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != cloud_->port()) continue;
    // getsockname has overwritten len with the size it stored, so it is set again before the next
    // call.
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // listener
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << "accepted socket " << fd << " delays small writes";
    ++found;
  }
  // Without this check the test would pass when the search matched no socket and the option was
  // not looked at.
  EXPECT_GE(found, 1) << "no accepted connection of the fake cloud found";
}

// ---- sessions, polls and acks ---------------------------------------------------------

TEST_F(FakeCloudTest, OpenPollMessageAck) {
  Runner r = connected_runner();
  // requests() gives what the client sent, so despite the variable's name this is the body of the
  // session open, not the welcome of the reply.
  Json welcome = Json::parse(cloud_->requests(Endpoint::RunnerSessionOpen).back().body);
  EXPECT_EQ(welcome, hello());  // the hello is recorded exactly as sent

  std::string stream_id = cloud_->push_server_message(
      r.creds.runner_id, {{"type", "ping"}, {"ts", "2024-05-01T10:00:00Z"}}, "mid-1");
  auto first = poll(r, r.session);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  Json got = frames(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["stream_id"], stream_id);
  EXPECT_EQ(got[0]["type"], "ping");
  EXPECT_EQ(got[0]["mid"], "mid-1");
  EXPECT_EQ(got[0]["body"]["ts"], "2024-05-01T10:00:00Z");
  // Delivery alone does not settle a message: it has left the pending queue but stays in unacked
  // until a poll names its stream id.
  EXPECT_EQ(cloud_->runner(r.creds.runner_id)->unacked, std::vector<std::string>{stream_id});

  // The ack rides on the next poll, which then holds and ends without frames.
  auto second = poll(r, r.session, {stream_id});
  ASSERT_TRUE(second);
  EXPECT_TRUE(frames(second).empty());
  auto view = cloud_->runner(r.creds.runner_id);
  EXPECT_EQ(view->acked, std::vector<std::string>{stream_id});
  EXPECT_TRUE(view->unacked.empty());
  EXPECT_EQ(view->pending, 0u);
  // The view keeps the "status" object of the latest poll, here the one that poll_body() built.
  EXPECT_EQ(view->last_heartbeat["ts"], "2024-05-01T10:00:00.500Z");
}

TEST_F(FakeCloudTest, HeldPollAnswersWhenAMessageArrives) {
  // Raises the hold above the client's read timeout of 10 s. If the push did not wake the poll,
  // the client would give up first and the test would fail, rather than pass when the hold ran
  // out.
  cloud_->set_poll_hold(30s);
  Runner r = connected_runner();
  auto held = std::async(std::launch::async, [&] { return poll(r, r.session); });
  // The push has to wait until the poll has reached the server. A message queued earlier would be
  // handed out at once, and the test would show nothing about waking a held poll.
  ASSERT_TRUE(cloud_->wait_for_requests(Endpoint::RunnerPoll, 1, 10s));
  cloud_->push_server_message(r.creds.runner_id, {{"type", "cancel"}, {"run_id", "x"}});
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(frames(res).size(), 1u);
}

TEST_F(FakeCloudTest, SecondOpenEvictsTheFirstSession) {
  cloud_->set_poll_hold(30s);
  Runner r = connected_runner();
  std::string first = r.session;
  // The thread uses `r` and `first` by reference, so neither may change until held.get() has
  // returned.
  auto held = std::async(std::launch::async, [&] { return poll(r, first); });
  ASSERT_TRUE(cloud_->wait_for_requests(Endpoint::RunnerPoll, 1, 10s));

  // open() writes the new session id into its argument. Working on a copy keeps `r` unchanged
  // while the other thread reads it.
  Runner again = r;
  auto reopened = open(again);
  ASSERT_TRUE(reopened && reopened->status == 200);
  EXPECT_NE(again.session, first);

  auto evicted = held.get();
  ASSERT_TRUE(evicted);
  // The held poll ends with 409 as soon as the new open replaces its session, well before the 30 s
  // hold is over.
  EXPECT_EQ(evicted->status, 409);
  EXPECT_EQ(evicted->body, "session replaced by a newer session");
  auto late = poll(r, first);  // any later poll of the old session is refused the same way
  EXPECT_EQ(late->status, 409);

  auto view = cloud_->runner(r.creds.runner_id);
  EXPECT_EQ(view->sessions_opened, 2u);
  // Two opens but one eviction: the first open found no session to end.
  EXPECT_EQ(view->evictions, 1u);
  EXPECT_EQ(view->session_id, again.session);
}

TEST_F(FakeCloudTest, UnackedMessagesAreRedeliveredOnANewSession) {
  Runner r = connected_runner();
  std::string stream_id = cloud_->push_server_message(r.creds.runner_id, {{"type", "ping"}}, "m");
  // The message is delivered in this poll but not acknowledged, which is the state the new session
  // below starts from.
  ASSERT_EQ(frames(poll(r, r.session)).size(), 1u);
  EXPECT_TRUE(frames(poll(r, r.session)).empty());  // delivered, not acked: not sent twice

  // open() stores the new session id in `r`, so the polls that follow belong to the new session.
  ASSERT_EQ(open(r)->status, 200);
  Json again = frames(poll(r, r.session));
  ASSERT_EQ(again.size(), 1u);
  // Both the stream id and the mid are those of the first delivery, which is what lets a runner
  // recognise the message as one it has already seen.
  EXPECT_EQ(again[0]["stream_id"], stream_id);
  EXPECT_EQ(again[0]["mid"], "m");

  // The reply is not looked at; this poll is sent for the ack it carries.
  poll(r, r.session, {stream_id});
  EXPECT_TRUE(cloud_->runner(r.creds.runner_id)->unacked.empty());
  ASSERT_EQ(open(r)->status, 200);
  EXPECT_TRUE(frames(poll(r, r.session)).empty());  // acked messages are gone for good
}

TEST_F(FakeCloudTest, CloseEndsTheSession) {
  Runner r = connected_runner();
  auto closed = client()->Delete(
      "/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/" + r.session + "/",
      runner_headers(r));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 204);
  EXPECT_FALSE(cloud_->runner(r.creds.runner_id)->session_id);
  // A closed session is answered like a replaced one: its id no longer names the current session,
  // so the poll gets 409.
  EXPECT_EQ(poll(r, r.session)->status, 409);
}

TEST_F(FakeCloudTest, OpenExtrasAreSentOnceAndWelcomeCarriesTheInterval) {
  Runner r = connected_runner();
  Json redeliver{{"type", "assign"}, {"run_id", "r1"}};
  // The members are welcome, redeliver and resume_ack, in that order. nullopt keeps the ordinary
  // welcome, and the null JSON value leaves resume_ack out of the reply altogether, which the
  // check with contains() confirms.
  cloud_->set_next_open_extras(r.creds.runner_id, {std::nullopt, redeliver, nullptr});
  Json reply = Json::parse(open(r)->body);
  EXPECT_EQ(reply["redeliver"], redeliver);
  EXPECT_FALSE(reply.contains("resume_ack"));
  // SetUp shortens how long polls are held but not the interval the welcome announces, so this is
  // still the default of 25.
  EXPECT_EQ(reply["welcome"]["long_poll_interval_secs"], 25);
  EXPECT_EQ(reply["welcome"]["protocol_version"], 4);
  // The extras were used up by the previous open, so this one gets an ordinary reply.
  EXPECT_FALSE(Json::parse(open(r)->body).contains("redeliver"));
}

TEST_F(FakeCloudTest, MalformedSessionRequestsAreRefused) {
  Runner r = connected_runner();
  struct Case {
    const char* name;
    Json body;
    bool protocol_header;
    int status;
  };
  // hello() sends project_slug as null and is accepted. Erasing the member is another case: it
  // must be present even when it has no value.
  Json no_slug = hello();
  no_slug.erase("project_slug");
  Json bad_status = hello();
  bad_status["status"] = "sleeping";
  const Case cases[] = {
      {"member missing", no_slug, true, 400},
      {"unknown status", bad_status, true, 400},
      {"no protocol header", hello(), false, 400},
  };
  // Each case spoils one thing and keeps the rest valid, so the 400 can be traced to the missing
  // member, the unknown status or the absent header.
  for (const auto& c : cases) {
    auto headers = runner_headers(r);
    if (c.protocol_header) headers.emplace("X-Runner-Protocol-Version", "4");
    auto res = client()->Post("/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/", headers,
                              c.body.dump(), kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  // A poll path with a trailing slash is not the poll endpoint.
  auto slash = client()->Post(
      "/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/" + r.session + "/poll/",
      runner_headers(r), poll_body({}).dump(), kJson);
  EXPECT_EQ(slash->status, 404);
}

// ---- tokens ---------------------------------------------------------------------------

TEST_F(FakeCloudTest, RefreshRotatesAndRefusesTheOldToken) {
  RunnerCredentials c = cloud_->add_runner();
  auto first = refresh(c.runner_id, c.refresh_token);
  ASSERT_EQ(first->status, 200);
  Json rotated = Json::parse(first->body);
  EXPECT_NE(rotated["refresh_token"], c.refresh_token);
  // add_runner starts at generation 1 by default, so the first rotation gives 2 and the second,
  // further down, gives 3.
  EXPECT_EQ(rotated["refresh_token_generation"], 2);
  EXPECT_TRUE(rotated["access_token_expires_at"].get<std::string>().ends_with("Z"));

  // A token that was valid once and has been rotated away is told apart from one the cloud did not
  // issue: the first is reported as replayed, the second as invalid.
  auto replayed = refresh(c.runner_id, c.refresh_token);
  EXPECT_EQ(replayed->status, 401);
  EXPECT_NE(replayed->body.find("refresh_token_replayed"), std::string::npos);
  auto unknown = refresh(c.runner_id, "rt_never_issued");
  EXPECT_EQ(unknown->status, 401);
  EXPECT_NE(unknown->body.find("invalid_refresh_token"), std::string::npos);

  // The refused replay has not harmed the runner: the token from the first rotation still works.
  auto next = refresh(c.runner_id, rotated["refresh_token"]);
  ASSERT_EQ(next->status, 200);
  EXPECT_EQ(Json::parse(next->body)["refresh_token_generation"], 3);
  auto view = cloud_->runner(c.runner_id);
  // Four refresh requests were sent, but the two refused ones do not count.
  EXPECT_EQ(view->refreshes, 2u);
  EXPECT_EQ(view->refresh_token, Json::parse(next->body)["refresh_token"]);
}

TEST_F(FakeCloudTest, RunnerRequestsAreRefusedWithTheMatchingAuthCode) {
  struct Case {
    const char* name;
    std::function<void(FakeCloud&, Runner&)> arrange;
    int status;
    const char* code;
  };
  // Access tokens live 3600 s by default, so moving the clock by 3601 s puts the token one second
  // past its end. Swapping in another runner's id changes both the path and X-Runner-Id, while the
  // bearer token still belongs to the first runner, hence 403 rather than 401.
  const Case cases[] = {
      {"expired by hand",
       [](FakeCloud& f, Runner& r) { f.expire_access_tokens(r.creds.runner_id); }, 401,
       "access_token_expired"},
      {"clock past expiry", [](FakeCloud& f, Runner&) { f.advance_clock(3601s); }, 401,
       "access_token_expired"},
      {"runner revoked", [](FakeCloud& f, Runner& r) { f.revoke_runner(r.creds.runner_id); }, 401,
       "runner_revoked"},
      {"other runner id",
       [](FakeCloud& f, Runner& r) { r.creds.runner_id = f.add_runner().runner_id; }, 403,
       "runner_id_mismatch"},
      {"unknown token", [](FakeCloud&, Runner& r) { r.access = "at_unknown"; }, 401,
       "invalid_access_token"},
  };
  for (const auto& c : cases) {
    // The cases share one cloud, so each gets a runner of its own: a revoked runner would spoil
    // the next case. The moved clock stays moved, but the tokens of later runners are minted by
    // that same clock and so start out valid.
    Runner r = connected_runner();
    c.arrange(*cloud_, r);
    auto res = open(r);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_NE(res->body.find(c.code), std::string::npos) << c.name << ": " << res->body;
  }
}

TEST_F(FakeCloudTest, MachineTokenCredentialIsItsOwnAccessToken) {
  auto machine = cloud_->add_dev_machine();
  korvel::testing::RunnerSpec descr;
  // The credential starts with the machine token prefix, so this runner has no separate access
  // token: the same string is stored as its refresh token and sent as its bearer token.
  descr.refresh_token = machine.machine_token;
  Runner r;
  r.creds = cloud_->add_runner(descr);
  r.access = machine.machine_token;
  EXPECT_EQ(open(r)->status, 200);
  // There is nothing to rotate for such a runner, and the refresh is refused with 400 instead of
  // an authentication error.
  EXPECT_EQ(refresh(r.creds.runner_id, machine.machine_token)->status, 400);
  cloud_->revoke_machine(machine.dev_machine_id);
  // Revoking the machine also shuts out the runner that uses its token, although the runner itself
  // was not revoked.
  EXPECT_NE(open(r)->body.find("machine_token_revoked"), std::string::npos);
}

// ---- runner posts ---------------------------------------------------------------------

TEST_F(FakeCloudTest, RunPostsAreRecordedWithTheirIdempotencyKeys) {
  Runner r = connected_runner();
  const std::string run = "0b7c6a52-5f37-4b4e-8f6b-0c3d3c2c9a11";
  Json completed{{"type", "run_completed"},
                 {"run_id", run},
                 {"done_payload", {}},
                 {"ended_at", "2024-05-01T10:00:00Z"}};
  auto headers = runner_headers(r);
  headers.emplace("Idempotency-Key", "key-1");
  std::string path = "/api/v1/runner/runs/" + run + "/complete/";
  // Both posts have the same key and body, as when a client repeats a post whose reply it did not
  // see. Both get 200 and both are recorded, the second marked as a replay.
  EXPECT_EQ(client()->Post(path, headers, completed.dump(), kJson)->status, 200);
  EXPECT_EQ(client()->Post(path, headers, completed.dump(), kJson)->status, 200);

  auto posts = cloud_->runner_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].endpoint, Endpoint::RunAction);
  EXPECT_EQ(posts[0].action, "complete");
  EXPECT_EQ(posts[0].run_id, run);
  EXPECT_EQ(posts[0].idempotency_key, "key-1");
  EXPECT_EQ(posts[0].body, completed);
  EXPECT_FALSE(posts[0].replay);
  EXPECT_TRUE(posts[1].replay);

  struct Case {
    const char* name;
    std::string path;
    Json body;
    bool key;
    int status;
  };
  const std::string chat = "5e0c1f3e-1d7f-4d52-9f7d-77f6b0b4e0a2";
  // Three parts of a post must agree: the action in the path, the type in the body and the id in
  // both. A body of type run_completed sent to /fail/ gives 422, and so does a body that names
  // another run than the path. An action word that does not exist, such as "completed" for
  // "complete", is a 404.
  const Case refused[] = {
      {"no idempotency key", path, completed, false, 400},
      {"type of another action", "/api/v1/runner/runs/" + run + "/fail/", completed, true, 422},
      {"run id not the path's", "/api/v1/runner/runs/" + chat + "/complete/", completed, true, 422},
      {"unknown action", "/api/v1/runner/runs/" + run + "/completed/", completed, true, 404},
      {"chat id not the path's",
       "/api/v1/runner/chat/sessions/" + run + "/closed/",
       {{"type", "chat_closed"}, {"chat_session_id", chat}},
       true,
       422},
  };
  for (const auto& c : refused) {
    auto h = runner_headers(r);
    // The key differs from the "key-1" already used, so no answer here can be a replay of the
    // earlier reply.
    if (c.key) h.emplace("Idempotency-Key", "key-2");
    auto res = client()->Post(c.path, h, c.body.dump(), kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  // The five refused posts leave no entry; the two are the accepted one and its replay.
  EXPECT_EQ(cloud_->runner_posts().size(), 2u);
}

TEST_F(FakeCloudTest, MissingQueuedEndpointAnswersABare404) {
  Runner r = connected_runner();
  cloud_->set_queued_endpoint_present(false);
  const std::string run = "0b7c6a52-5f37-4b4e-8f6b-0c3d3c2c9a11";
  auto headers = runner_headers(r);
  headers.emplace("Idempotency-Key", "k");
  Json queued{{"type", "run_queued"}, {"run_id", run}, {"queue_position", 1}};
  auto res =
      client()->Post("/api/v1/runner/runs/" + run + "/queued/", headers, queued.dump(), kJson);
  EXPECT_EQ(res->status, 404);
  // Two kinds of 404 must be told apart: this one says that the endpoint does not exist, while an
  // error naming run_not_found would be about the run.
  EXPECT_EQ(res->body.find("run_not_found"), std::string::npos);
  cloud_->set_queued_endpoint_present(true);
  // The same key is sent again and accepted, so the 404 was not kept as the stored reply for that
  // key.
  res = client()->Post("/api/v1/runner/runs/" + run + "/queued/", headers, queued.dump(), kJson);
  EXPECT_EQ(res->status, 200);
}

// ---- fault injection ------------------------------------------------------------------

TEST_F(FakeCloudTest, InjectedFaultsApplyInOrderThenClear) {
  struct Case {
    const char* name;
    Fault fault;
    int status;  // 0: no response at all
    // A null header or body_part means that the case makes no claim about it.
    const char* header;
    const char* header_value;
    const char* body_part;
  };
  // sys_days counts from midnight UTC, so adding 3 h, 4 min and 5 s gives the very time the
  // Retry-After text shows in GMT: Wed, 02 Jan 2030 03:04:05.
  auto date = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h + 4min + 5s;
  const Case cases[] = {
      {"server error", Fault::server_error(503), 503, nullptr, nullptr, "internal"},
      {"retry after seconds", Fault::retry_after_seconds(429, 7), 429, "Retry-After", "7",
       "rate_limited"},
      {"retry after date", Fault::retry_after_date(503, date), 503, "Retry-After",
       "Wed, 02 Jan 2030 03:04:05 GMT", nullptr},
      {"auth code", Fault::auth(AuthCode::RunnerRevoked), 401, nullptr, nullptr, "runner_revoked"},
      {"id mismatch", Fault::auth(AuthCode::RunnerIdMismatch), 403, nullptr, nullptr,
       "runner_id_mismatch"},
      {"eviction", Fault::evicted("gone"), 409, nullptr, nullptr, "gone"},
      {"malformed body", Fault::malformed_body(), 200, nullptr, nullptr, "{\"session_id\": "},
      {"delay only", Fault::delay_by(20ms), 200, nullptr, nullptr, "messages"},
      {"dropped connection", Fault::drop(), 0, nullptr, nullptr, nullptr},
      {"cut body", Fault::truncate_body(), 0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Runner r = connected_runner();
    // Queued twice to show that a fault is used up one request at a time: the two polls below both
    // meet it, and the third does not.
    cloud_->inject_fault(Endpoint::RunnerPoll, c.fault, 2);
    EXPECT_EQ(cloud_->pending_faults(Endpoint::RunnerPoll), 2u) << c.name;
    for (int i = 0; i < 2; ++i) {
      auto res = poll(r, r.session);
      // httplib reports a dropped connection, and a body shorter than announced, as a failed
      // result. There is no response to look into, so the remaining checks are skipped.
      if (c.status == 0) {
        EXPECT_FALSE(res) << c.name;
        continue;
      }
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, c.status) << c.name;
      if (c.header) {
        EXPECT_EQ(res->get_header_value(c.header), c.header_value) << c.name;
      }
      if (c.body_part) {
        EXPECT_NE(res->body.find(c.body_part), std::string::npos) << c.name;
      }
    }
    // The session has survived the faults: the same session id is answered with an ordinary poll
    // reply, even after an injected 409 or an authentication error.
    auto after = poll(r, r.session);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->status, 200) << c.name;
    EXPECT_TRUE(frames(after).is_array()) << c.name;
    EXPECT_EQ(cloud_->pending_faults(Endpoint::RunnerPoll), 0u) << c.name;
  }
}

TEST_F(FakeCloudTest, FaultLogAndOrderingAcrossQueuedFaults) {
  Runner r = connected_runner();
  cloud_->clear_requests();
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::server_error(500));
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::rate_limited());
  // Stays queued through all the polls below, which shows that every endpoint has a queue of its
  // own.
  cloud_->inject_fault(Endpoint::RunnerSessionOpen, Fault::server_error(502));  // another endpoint
  EXPECT_EQ(poll(r, r.session)->status, 500);
  EXPECT_EQ(poll(r, r.session)->status, 429);
  EXPECT_EQ(poll(r, r.session)->status, 200);
  auto log = cloud_->requests(Endpoint::RunnerPoll);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].faulted);
  EXPECT_EQ(log[1].status, 429);
  EXPECT_FALSE(log[2].faulted);
  // The lookup ignores letter case: the client sent X-Runner-Id.
  EXPECT_EQ(log[2].header("x-runner-id"), r.creds.runner_id);
  EXPECT_EQ(log[2].json_body(), poll_body({}));
  EXPECT_EQ(cloud_->pending_faults(Endpoint::RunnerSessionOpen), 1u);

  // Unlike an injected fault, this one is not used up: it meets all three polls and stops when
  // clear_faults is called.
  cloud_->set_fault(Endpoint::RunnerPoll, Fault::server_error(500));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(r, r.session)->status, 500);
  cloud_->clear_faults(Endpoint::RunnerPoll);
  EXPECT_EQ(poll(r, r.session)->status, 200);
}

TEST_F(FakeCloudTest, FaultAfterHandlingLosesTheReplyButKeepsTheStateChange) {
  RunnerCredentials c = cloud_->add_runner();
  // With handled_first the request takes its full effect before the connection is dropped, so the
  // client cannot tell this from a request that was not handled.
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::drop().handled_first());
  EXPECT_FALSE(refresh(c.runner_id, c.refresh_token));
  // The cloud rotated although the runner never saw the new token.
  EXPECT_EQ(cloud_->runner(c.runner_id)->refresh_token_generation, 2u);
  // A client that retries with the only token it knows is refused, because that token was already
  // spent by the refresh whose reply got lost.
  EXPECT_EQ(refresh(c.runner_id, c.refresh_token)->status, 401);
}

// ---- machine control session ----------------------------------------------------------

TEST_F(FakeCloudTest, MachineSessionDeliversCommandsAndRecordsResults) {
  auto m = cloud_->add_dev_machine();
  auto c = client();
  // The machine's token is used directly as the bearer token; there is no refresh step and no
  // runner id header.
  httplib::Headers auth{{"Authorization", "Bearer " + m.machine_token}};
  std::string base = "/api/v1/runner/dev-machines/" + m.dev_machine_id;
  auto opened = c->Post(base + "/sessions/", auth, "{}", kJson);
  ASSERT_EQ(opened->status, 200);
  Json open_reply = Json::parse(opened->body);
  std::string sid = open_reply["session_id"];
  EXPECT_EQ(open_reply["welcome"]["dev_machine_id"], m.dev_machine_id);

  std::string stream_id = cloud_->push_machine_message(
      m.dev_machine_id, {{"type", "create_runner"}, {"request_id", "req-1"}, {"project", "ENG"}});
  auto polled = c->Post(base + "/sessions/" + sid + "/poll", auth, R"({"ack":[]})", kJson);
  ASSERT_EQ(polled->status, 200);
  ASSERT_EQ(frames(polled).size(), 1u);
  EXPECT_EQ(frames(polled)[0]["body"]["request_id"], "req-1");

  // The result of a command and the ack of its message are separate: the result goes to its own
  // path under the request id, and the stream id is acknowledged by the next poll.
  EXPECT_EQ(c->Post(base + "/commands/req-1/result/", auth, R"({"status":"ok"})", kJson)->status,
            200);
  c->Post(base + "/sessions/" + sid + "/poll", auth, Json{{"ack", {stream_id}}}.dump(), kJson);
  auto view = cloud_->machine(m.dev_machine_id);
  EXPECT_EQ(view->acked, std::vector<std::string>{stream_id});
  ASSERT_EQ(view->command_results.size(), 1u);
  EXPECT_EQ(view->command_results[0].request_id, "req-1");
  EXPECT_EQ(view->command_results[0].body["status"], "ok");

  // The session is still open when the machine is revoked, yet its next poll is refused: the token
  // is checked at each poll, and the error names the code passed here.
  cloud_->revoke_machine(m.dev_machine_id, AuthCode::DevMachineRevoked);
  auto refused = c->Post(base + "/sessions/" + sid + "/poll", auth, R"({"ack":[]})", kJson);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("dev_machine_revoked"), std::string::npos);
}

// ---- enrollment, creation, deletion ---------------------------------------------------

TEST_F(FakeCloudTest, EnrollmentTokenWorksOnce) {
  korvel::testing::RunnerSpec descr;
  descr.name = "laptop";
  descr.project_identifier = "ENG";
  std::string token = cloud_->add_enrollment_token(descr);
  // Enrollment sends no Authorization header: the one-time token in the body is the whole
  // credential.
  Json body{{"enrollment_token", token}, {"host_label", "devbox"}};
  auto first = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  ASSERT_EQ(first->status, 201);
  Json reply = Json::parse(first->body);
  EXPECT_EQ(reply["runner_name"], "laptop");
  EXPECT_EQ(reply["project_identifier"], "ENG");
  EXPECT_EQ(reply["protocol_version"], 4);
  // The runner comes into being with the first use of the token, built from the name and project
  // given to add_enrollment_token.
  EXPECT_TRUE(cloud_->runner(reply["runner_id"]));

  auto second = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  // A spent token and an unknown one have different error codes, so a client can tell the user
  // which of the two it was.
  EXPECT_EQ(second->status, 400);
  EXPECT_NE(second->body.find("enrollment_token_already_used"), std::string::npos);
  body["enrollment_token"] = "et_unknown";
  auto unknown = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  EXPECT_NE(unknown->body.find("invalid_or_expired_enrollment_token"), std::string::npos);
}

TEST_F(FakeCloudTest, RunnerCreationAndDeletion) {
  std::string key = cloud_->add_api_key();
  const std::string machine = "3f2c8f0e-9a1b-4c5d-8e7f-0a1b2c3d4e5f";
  // This test adds no workspace to the REST store, so the project "ENG" is not checked against one
  // and creation goes through.
  Json body{{"dev_machine_id", machine}, {"host_label", "devbox"}, {"project", "ENG"}};
  auto created =
      client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", key}}, body.dump(), kJson);
  ASSERT_EQ(created->status, 201);
  std::string id = Json::parse(created->body)["runner_id"];
  ASSERT_TRUE(cloud_->runner(id));

  EXPECT_EQ(client()
                ->Post("/api/v1/runner/runners/", {{"X-Api-Key", "ak_bad"}}, body.dump(), kJson)
                ->status,
            401);
  // The same id as before, in upper case: dev machine ids are accepted in lower case, and this
  // form is refused with 400.
  body["dev_machine_id"] = "3F2C8F0E-9A1B-4C5D-8E7F-0A1B2C3D4E5F";
  EXPECT_EQ(
      client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", key}}, body.dump(), kJson)->status,
      400);

  auto deleted =
      client()->Delete("/api/v1/runners/" + id + "/?purge_local=true", {{"X-Api-Key", key}});
  EXPECT_EQ(deleted->status, 204);
  // A deleted runner stays visible to the test through runner(), with the purge_local value its
  // delete request carried.
  auto view = cloud_->runner(id);
  EXPECT_TRUE(view->deleted);
  EXPECT_EQ(view->purge_local, true);
  // For the API the runner is gone, so a second delete finds nothing.
  EXPECT_EQ(client()
                ->Delete("/api/v1/runners/" + id + "/?purge_local=true", {{"X-Api-Key", key}})
                ->status,
            404);
  // The log keeps the query apart from the path and without its question mark; back() is the
  // second delete, the one answered 404.
  EXPECT_EQ(cloud_->requests(Endpoint::RunnerDelete).back().query, "purge_local=true");
}

// ---- user REST API --------------------------------------------------------------------

TEST_F(FakeCloudTest, RestWorkItemsCommentsAndStates) {
  std::string key = cloud_->add_api_key();
  cloud_->add_workspace("acme", "Acme");
  std::string project = cloud_->add_project("acme", "ENG", "Engineering", true);
  std::string identifier = cloud_->add_work_item("acme", "ENG", "Fix the login");
  httplib::Headers h{{"X-Api-Key", key}, {"Accept", kJson}};
  auto c = client();

  Json projects = Json::parse(c->Get("/api/v1/workspaces/acme/projects/", h)->body);
  ASSERT_EQ(projects["results"].size(), 1u);
  EXPECT_EQ(projects["results"][0]["is_default"], true);
  // The list leaves the states out; they have an endpoint of their own, which the test reads
  // further down.
  EXPECT_FALSE(projects["results"][0].contains("states"));

  // The identifier arrives percent-encoded as one segment and is decoded.
  auto found = c->Get("/api/v1/workspaces/acme/work-items/ENG%2D1/", h);
  ASSERT_EQ(found->status, 200);
  Json item = Json::parse(found->body);
  EXPECT_EQ(item["identifier"], identifier);
  EXPECT_EQ(item["project"], project);

  Json states =
      Json::parse(c->Get("/api/v1/workspaces/acme/projects/" + project + "/states/", h)->body);
  ASSERT_EQ(states.size(), 4u);
  // Changes to an item go through its id under the project, while the lookup above used the
  // readable identifier "ENG-1".
  std::string item_path = "/api/v1/workspaces/acme/projects/" + project + "/work-items/" +
                          item["id"].get<std::string>() + "/";
  auto patched = c->Patch(item_path, h, Json{{"state", states[3]["id"]}}.dump(), kJson);
  ASSERT_EQ(patched->status, 200);
  EXPECT_EQ(Json::parse(patched->body)["state"], states[3]["id"]);
  // A state must be one the project has; the item's state is not set to an unknown value.
  EXPECT_EQ(c->Patch(item_path, h, R"({"state":"nope"})", kJson)->status, 400);

  ASSERT_EQ(c->Post(item_path + "comments/", h, R"({"comment_html":"<p>hi</p>"})", kJson)->status,
            201);
  Json comments = Json::parse(c->Get(item_path + "comments/", h)->body);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["comment_html"], "<p>hi</p>");

  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  };
  // Each request fails a single check: the key is missing (401), the Accept header is missing
  // (406), or the workspace or item named in the path does not exist (404).
  const Case refused[] = {
      {"no key", {{"Accept", kJson}}, "/api/v1/workspaces/acme/projects/", 401},
      {"no accept", {{"X-Api-Key", key}}, "/api/v1/workspaces/acme/projects/", 406},
      {"unknown workspace", h, "/api/v1/workspaces/other/projects/", 404},
      {"unknown item", h, "/api/v1/workspaces/acme/work-items/ENG-99/", 404},
  };
  for (const auto& r : refused) EXPECT_EQ(c->Get(r.path, r.headers)->status, r.status) << r.name;
}

TEST_F(FakeCloudTest, AssistantThreadTurn) {
  std::string key = cloud_->add_api_key();
  cloud_->add_workspace("acme", "Acme");
  // One busy read: the first GET of the thread after the post still reports an active turn, the
  // second no longer does.
  cloud_->set_assistant_reply("All green.", 1);
  httplib::Headers h{{"X-Api-Key", key}, {"Accept", kJson}};
  auto c = client();
  std::string thread = Json::parse(
      c->Post("/api/v1/workspaces/acme/assistant/threads/", h, "{}", kJson)->body)["id"];
  std::string base = "/api/v1/workspaces/acme/assistant/threads/" + thread + "/";
  Json sent = Json::parse(c->Post(base + "messages/", h, R"({"content":"status?"})", kJson)->body);
  EXPECT_EQ(sent["message"]["seq"], 1);
  EXPECT_TRUE(sent["turn"]["id"].is_string());
  EXPECT_EQ(Json::parse(c->Get(base, h)->body)["has_active_turn"], true);
  EXPECT_EQ(Json::parse(c->Get(base, h)->body)["has_active_turn"], false);
  // The posted message has seq 1, so after=1 leaves it out and the assistant's answer is the one
  // message returned.
  Json after = Json::parse(c->Get(base + "messages/?after=1&limit=200", h)->body);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["role"], "assistant");
  EXPECT_EQ(after[0]["content"], "All green.");
}

// ---- run and chat registry ------------------------------------------------------------

TEST_F(FakeCloudTest, RegistryRefusesPostsAboutRunsTheRunnerWasNotGiven) {
  Runner r = connected_runner();
  Runner other = connected_runner();
  cloud_->set_known_runs_only(true);
  const std::string assigned = "0b7c6a52-5f37-4b4e-8f6b-0c3d3c2c9a11";
  const std::string foreign = "1c8d7b63-6048-4c5f-9a7c-1d4e4d3d0b22";
  const std::string chat = "5e0c1f3e-1d7f-4d52-9f7d-77f6b0b4e0a2";
  // Pushing the assign is enough to make the run known for `r`; the runner need not have polled
  // for it.
  cloud_->push_server_message(r.creds.runner_id, {{"type", "assign"}, {"run_id", assigned}});
  // This run exists, but for the other runner. A post about it from `r` gets the same
  // run_not_found as one about a run that does not exist.
  cloud_->add_run(other.creds.runner_id, foreign);

  struct Case {
    const char* name;
    std::string path;
    Json body;
    int status;
    const char* code;
  };
  Json accept{{"type", "accept"}, {"run_id", assigned}};
  Json accept_foreign{{"type", "accept"}, {"run_id", foreign}};
  Json closed{{"type", "chat_closed"}, {"chat_session_id", chat}};
  const std::string chat_path = "/api/v1/runner/chat/sessions/" + chat + "/closed/";
  const Case cases[] = {
      {"assigned by a pushed assign", "/api/v1/runner/runs/" + assigned + "/accept/", accept, 200,
       nullptr},
      {"another runner's run", "/api/v1/runner/runs/" + foreign + "/accept/", accept_foreign, 404,
       "run_not_found"},
      {"chat never opened", chat_path, closed, 404, "chat_session_not_found"},
  };
  int key = 0;
  for (const auto& c : cases) {
    auto h = runner_headers(r);
    // A new key per post, so that no case can be answered with the stored reply of an earlier one.
    h.emplace("Idempotency-Key", "k" + std::to_string(++key));
    auto res = client()->Post(c.path, h, c.body.dump(), kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.code) {
      EXPECT_EQ(Json::parse(res->body)["error"], c.code) << c.name;
    }
  }
  // Makes the chat session known to the runner. The post that was just refused with
  // chat_session_not_found is then accepted, with the same path and body.
  cloud_->push_server_message(r.creds.runner_id,
                              {{"type", "chat_warm"}, {"chat_session_id", chat}});
  auto h = runner_headers(r);
  h.emplace("Idempotency-Key", "k-chat");
  EXPECT_EQ(client()->Post(chat_path, h, closed.dump(), kJson)->status, 200);
  // The two are the accepted run post and the accepted chat post; the two refused ones are not
  // recorded.
  EXPECT_EQ(cloud_->runner_posts().size(), 2u);
}

TEST_F(FakeCloudTest, RepeatedIdempotencyKeyReplaysTheStoredReply) {
  Runner r = connected_runner();
  const std::string run = "0b7c6a52-5f37-4b4e-8f6b-0c3d3c2c9a11";
  std::string path = "/api/v1/runner/runs/" + run + "/started/";
  Json started{{"type", "run_started"}, {"run_id", run}};
  auto h = runner_headers(r);
  h.emplace("Idempotency-Key", "key-1");
  auto first = client()->Post(path, h, started.dump(), kJson);
  auto again = client()->Post(path, h, started.dump(), kJson);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);

  // A key stands for one particular body. Sending it with another body is an error by the client
  // and gets 422, not the stored reply.
  Json changed = started;
  changed["extra"] = 1;
  auto reused = client()->Post(path, h, changed.dump(), kJson);
  EXPECT_EQ(reused->status, 422);
  EXPECT_EQ(Json::parse(reused->body)["error"], "idempotency_key_reused");

  // Another key is another post, with a reply of its own.
  auto h2 = runner_headers(r);
  h2.emplace("Idempotency-Key", "key-2");
  auto second = client()->Post(path, h2, started.dump(), kJson);
  // Accepted posts under different keys have different replies, so the equal bodies above show
  // that the second post really got the stored reply and not one made anew.
  EXPECT_NE(second->body, first->body);
  auto posts = cloud_->runner_posts();
  // Four posts were sent; the one that reused the key with a changed body is not among the three
  // recorded.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_TRUE(posts[1].replay);
  EXPECT_FALSE(posts[2].replay);
}

// ---- runner creation and deletion -----------------------------------------------------

TEST_F(FakeCloudTest, RunnerCreationCredentialForms) {
  using korvel::testing::CreatedCredentials;
  const std::string dm = "3f2c8f0e-9a1b-4c5d-8e7f-0a1b2c3d4e5f";
  // The machine is registered under the id that the creation requests will name, with a generated
  // token. That is why no case in the table mints one, not even when the caller uses a user key.
  auto machine = cloud_->add_dev_machine({dm, std::nullopt, "acme"});
  std::string user_key = cloud_->add_api_key();
  struct Case {
    const char* name;
    CreatedCredentials form;
    bool machine_key;
    bool refresh_token;      // a per-runner refresh token in the reply
    const char* minted;      // "true"/"false", or nullptr when no machine token
    bool is_machines_token;  // the machine token is the one the dev machine holds
  };
  const Case cases[] = {
      {"refresh token", CreatedCredentials::RefreshToken, true, true, nullptr, false},
      {"machine token of the caller", CreatedCredentials::MachineToken, true, false, "false", true},
      {"machine token for a user key", CreatedCredentials::MachineToken, false, false, "false",
       true},
      {"both", CreatedCredentials::Both, true, true, "false", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    cloud_->set_created_credentials(c.form);
    Json body{{"dev_machine_id", dm},
              {"host_label", "devbox"},
              {"project", "ENG"},
              {"name", "r" + std::to_string(++n)}};
    std::string key = c.machine_key ? machine.machine_token : user_key;
    auto res = client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", key}}, body.dump(), kJson);
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->status, 201) << c.name;
    Json reply = Json::parse(res->body);
    // The member is present in all forms; a blank value tells the client that there is no
    // per-runner refresh token.
    EXPECT_EQ(!reply["refresh_token"].get<std::string>().empty(), c.refresh_token) << c.name;
    if (!c.minted) {
      EXPECT_FALSE(reply.contains("machine_token")) << c.name;
      continue;
    }
    // dump() turns the boolean into the text "true" or "false", which can be compared with the
    // string in the table.
    EXPECT_EQ(reply["machine_token_minted"].dump(), c.minted) << c.name;
    EXPECT_EQ(reply["machine_token"] == machine.machine_token, c.is_machines_token) << c.name;
    if (!c.refresh_token) {
      // Such a runner opens its session with the machine token as its bearer token.
      Runner r;
      r.creds.runner_id = reply["runner_id"];
      r.access = reply["machine_token"];
      auto opened = open(r);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->status, 200) << c.name;
    }
  }

  // A user key on a dev machine the cloud has no token for yet gets a freshly minted one.
  const std::string fresh = "4a3d9e1f-0b2c-4d6e-9f8a-1b2c3d4e5f60";
  Json body{{"dev_machine_id", fresh}, {"host_label", "devbox"}, {"project", "ENG"}};
  auto res =
      client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", user_key}}, body.dump(), kJson);
  Json reply = Json::parse(res->body);
  // Here the caller has no machine token to hand back and the machine holds none, so one is
  // minted, and the machine becomes known to the cloud along with it.
  EXPECT_EQ(reply["machine_token_minted"], true);
  EXPECT_EQ(reply["machine_token"].get<std::string>().rfind("dm_", 0), 0u);
  EXPECT_TRUE(cloud_->machine(fresh));
}

TEST_F(FakeCloudTest, RunnerCreationRefusesUnknownProjectsAndTakenNames) {
  cloud_->add_workspace("acme", "Acme");
  std::string project_id = cloud_->add_project("acme", "ENG", "Engineering");
  std::string key = cloud_->add_api_key();
  const std::string dm = "3f2c8f0e-9a1b-4c5d-8e7f-0a1b2c3d4e5f";
  auto create = [&](Json extra) {
    Json body{{"dev_machine_id", dm}, {"host_label", "devbox"}, {"workspace_slug", "acme"}};
    // Members of `extra` replace those already in the body, which is how the last case moves to
    // another workspace.
    body.update(extra);
    return client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", key}}, body.dump(), kJson);
  };
  auto by_id = create({{"project", project_id}, {"name", "bot"}});
  ASSERT_EQ(by_id->status, 201);
  // A project may be given by its id or by its identifier; the reply names the identifier in
  // either case.
  EXPECT_EQ(Json::parse(by_id->body)["project_identifier"], "ENG");

  struct Case {
    const char* name;
    Json extra;
    int status;
    const char* code;
  };
  // A name is taken within one workspace: "bot" is refused in "acme" and accepted in "elsewhere".
  // That workspace was not added to the REST store, so its project is not looked up either.
  const Case cases[] = {
      {"unknown project", {{"project", "OPS"}, {"name", "ops-bot"}}, 404, "project_not_found"},
      {"name taken", {{"project", "ENG"}, {"name", "bot"}}, 409, "runner_name_taken"},
      {"name taken in another workspace is free",
       {{"project", "ENG"}, {"name", "bot"}, {"workspace_slug", "elsewhere"}},
       201,
       nullptr},
  };
  for (const auto& c : cases) {
    auto res = create(c.extra);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.code) {
      EXPECT_EQ(Json::parse(res->body)["error"], c.code) << c.name;
    }
  }

  // Once deleted, the name is free again.
  std::string id = Json::parse(by_id->body)["runner_id"];
  ASSERT_EQ(client()
                ->Delete("/api/v1/runners/" + id + "/?purge_local=true", {{"X-Api-Key", key}})
                ->status,
            204);
  // Deleting has freed the name in "acme"; the "bot" created in "elsewhere" does not stand in the
  // way.
  EXPECT_EQ(create({{"project", "ENG"}, {"name", "bot"}})->status, 201);
}

TEST_F(FakeCloudTest, DeletingAConnectedRunnerQueuesRemoveRunner) {
  Runner r = connected_runner();
  Runner idle;
  idle.creds = cloud_->add_runner();
  std::string key = cloud_->add_api_key();
  for (const auto* id : {&r.creds.runner_id, &idle.creds.runner_id}) {
    auto res =
        client()->Delete("/api/v1/runners/" + *id + "/?purge_local=false", {{"X-Api-Key", key}});
    ASSERT_EQ(res->status, 204);
  }
  // This runner had no open session that could receive the message, so nothing was queued for it.
  EXPECT_EQ(cloud_->runner(idle.creds.runner_id)->pending, 0u);

  auto polled = poll(r, r.session);
  ASSERT_TRUE(polled);
  // A deleted runner's open session may still poll; otherwise remove_runner could not reach it.
  ASSERT_EQ(polled->status, 200);
  Json got = frames(polled);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "remove_runner");
  EXPECT_EQ(got[0]["body"]["runner_id"], r.creds.runner_id);
  EXPECT_TRUE(got[0]["body"]["reason"].is_string());

  // The ack still goes through; a new session is refused.
  EXPECT_EQ(poll(r, r.session, {got[0]["stream_id"].get<std::string>()})->status, 200);
  EXPECT_EQ(cloud_->runner(r.creds.runner_id)->acked.size(), 1u);
  auto reopened = open(r);
  // The runner can finish its old session but not begin another: its token is now refused as
  // revoked.
  EXPECT_EQ(reopened->status, 401);
  EXPECT_NE(reopened->body.find("runner_revoked"), std::string::npos);
}

// ---- device-code login ----------------------------------------------------------------

class FakeDeviceLoginTest : public FakeCloudTest {
 protected:
  std::string start() {
    auto res = client()->Post("/api/v1/auth/device/start/", "{}", kJson);
    return Json::parse(res->body)["device_code"];
  }
  Json token(const std::string& code) {
    auto res =
        client()->Post("/api/v1/auth/device/token/", Json{{"device_code", code}}.dump(), kJson);
    Json body = Json::parse(res->body);
    // Puts the HTTP status into the parsed body, so a test can check the status and the error from
    // one value.
    body["status"] = res->status;
    return body;
  }
};

TEST_F(FakeDeviceLoginTest, PollingFasterThanTheIntervalIsSlowedDown) {
  korvel::testing::DeviceLogin login;
  login.interval_secs = 2;
  // More than the number of polls made here, so that the code does not approve itself in the
  // middle of the test.
  login.pending_polls = 10;
  cloud_->set_device_login(login);
  std::string code = start();
  EXPECT_EQ(token(code)["error"], "authorization_pending");
  // The first poll has no predecessor and is in time. This one follows at once, sooner than 2 s,
  // so it is slowed down and the interval grows by 5 s to 7 s.
  EXPECT_EQ(token(code)["error"], "slow_down");
  auto view = cloud_->device_codes().at(0);
  EXPECT_EQ(view.interval_secs, 7u);
  EXPECT_EQ(view.slow_downs, 1u);
  // Waiting out the grown interval (on the fake's clock) is in time again.
  cloud_->advance_clock(std::chrono::seconds(7));
  EXPECT_EQ(token(code)["error"], "authorization_pending");
  EXPECT_EQ(cloud_->device_codes().at(0).slow_downs, 1u);
}

TEST_F(FakeDeviceLoginTest, CodesExpire) {
  korvel::testing::DeviceLogin login;
  login.expires_in_secs = 30;
  login.auto_approve = false;
  cloud_->set_device_login(login);
  std::string code = start();
  EXPECT_EQ(token(code)["error"], "authorization_pending");
  // The code lives 30 s, and moving the clock by just that much is enough: it counts as expired
  // once its full lifetime has passed.
  cloud_->advance_clock(std::chrono::seconds(30));
  EXPECT_TRUE(cloud_->device_codes().at(0).expired);
  EXPECT_EQ(token(code)["error"], "expired_token");
  // An approval after expiry comes too late.
  cloud_->approve_device_code(code);
  // This poll also comes right after the previous one while the interval is enforced, yet the
  // answer is expired_token and not slow_down: expiry takes precedence.
  EXPECT_EQ(token(code)["error"], "expired_token");
}

TEST_F(FakeDeviceLoginTest, ApprovalAndDenialByControl) {
  korvel::testing::DeviceLogin login;
  login.auto_approve = false;
  // The two polls in a row below would otherwise get slow_down for the second one.
  login.enforce_interval = false;
  cloud_->set_device_login(login);
  std::string approved = start();
  std::string denied = start();
  EXPECT_EQ(token(approved)["error"], "authorization_pending");
  EXPECT_EQ(token(approved)["error"], "authorization_pending");

  std::string user_code;
  for (const auto& v : cloud_->device_codes()) {
    // start() returns the device code alone, so the user code that belongs to it is looked up in
    // the list.
    if (v.device_code == approved) user_code = v.user_code;
  }
  // Approval goes by the user code and the denial below by the device code: either of them names a
  // login.
  ASSERT_TRUE(cloud_->approve_device_code(user_code, "ana@example.com"));
  ASSERT_TRUE(cloud_->deny_device_code(denied));
  EXPECT_FALSE(cloud_->approve_device_code("NOPE-NOPE"));

  Json ok = token(approved);
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["user_email"], "ana@example.com");
  // The token it hands out is a working API key.
  auto me = client()->Get("/api/v1/users/me/", {{"X-Api-Key", ok["access_token"]}});
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(token(denied)["error"], "access_denied");
}

// ---- assistant ------------------------------------------------------------------------

class FakeAssistantTest : public FakeCloudTest {
 protected:
  void SetUp() override {
    // The base class creates and starts the cloud, so it has to run before anything here uses
    // cloud_.
    FakeCloudTest::SetUp();
    key = cloud_->add_api_key();
    cloud_->add_workspace("acme", "Acme");
    h = {{"X-Api-Key", key}, {"Accept", kJson}};
  }
  // Opens a new, empty thread at each call, so a turn left running in one thread does not affect
  // the next test step.
  std::string thread() {
    return Json::parse(
        client()->Post("/api/v1/workspaces/acme/assistant/threads/", h, "{}", kJson)->body)["id"];
  }
  httplib::Result say(const std::string& t, const std::string& text) {
    return client()->Post("/api/v1/workspaces/acme/assistant/threads/" + t + "/messages/", h,
                          Json{{"content", text}}.dump(), kJson);
  }
  std::string key;
  // The key and the Accept header together; the REST endpoints refuse a request that lacks either.
  httplib::Headers h;
};

TEST_F(FakeAssistantTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeCloud&)> arrange;
    std::string text;
    bool busy_thread;  // a turn of the thread is still running
    int status;
    const char* code;
  };
  using korvel::testing::AssistantLimits;
  const Case cases[] = {
      {"queued refusal", [](FakeCloud& c) { c.refuse_assistant_messages("thread_full"); }, "hi",
       false, 409, "thread_full"},
      {"not configured", [](FakeCloud& c) { c.set_assistant_configured(false); }, "hi", false, 400,
       "llm_config_missing"},
      {"turn still running", [](FakeCloud&) {}, "hi", true, 409, "turn_active"},
      {"too long",
       [](FakeCloud& c) {
         // The text "too long" has 8 characters, which is over the limit of 5.
         c.set_assistant_limits(AssistantLimits{5, 100});
       },
       "too long", false, 413, "message_too_long"},
      {"thread full",
       [](FakeCloud& c) {
         // With a limit of 0 messages even a new, empty thread counts as full.
         c.set_assistant_limits(AssistantLimits{4000, 0});
       },
       "hi", false, 409, "thread_full"},
  };
  for (const auto& c : cases) {
    // Settings last until they are changed, so each case first takes back what the one before
    // arranged: a missing configuration or a lowered limit would otherwise refuse its posts too.
    cloud_->set_assistant_configured(true);
    cloud_->set_assistant_limits({});
    // Five busy reads keep the turn of the first message running, since this test does not read
    // the thread at all before it posts again.
    cloud_->set_assistant_reply("ok", c.busy_thread ? 5 : 0);
    std::string t = thread();
    if (c.busy_thread) {
      ASSERT_EQ(say(t, "first")->status, 201) << c.name;
    }
    // Runs after the first message of a busy thread has been accepted, so the arranged refusal
    // meets the post under test.
    c.arrange(*cloud_);
    auto res = say(t, c.text);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(Json::parse(res->body)["error"], c.code) << c.name;
  }
  // Each queued refusal was used up: with the limits back, a post goes through.
  cloud_->set_assistant_limits({});
  cloud_->set_assistant_reply("ok");
  EXPECT_EQ(say(thread(), "hi")->status, 201);
}

TEST_F(FakeAssistantTest, ScriptedTurn) {
  // The script gives every message the turn adds, the assistant's answer included, and the 2 is
  // the number of reads that still report the turn as active.
  cloud_->set_assistant_script({{{"role", "tool_call"}, {"content", "search"}},
                                {{"role", "assistant"}, {"content", "Found it."}, {"extra", 1}}},
                               2);
  std::string t = thread();
  std::string base = "/api/v1/workspaces/acme/assistant/threads/" + t + "/";
  ASSERT_EQ(say(t, "find it")->status, 201);
  EXPECT_EQ(Json::parse(client()->Get(base, h)->body)["has_active_turn"], true);
  EXPECT_EQ(Json::parse(client()->Get(base, h)->body)["has_active_turn"], true);
  EXPECT_EQ(Json::parse(client()->Get(base, h)->body)["has_active_turn"], false);
  Json after = Json::parse(client()->Get(base + "messages/?after=1&limit=200", h)->body);
  ASSERT_EQ(after.size(), 2u);
  // The posted message took seq 1, so the scripted ones follow as 2 and 3, in the order they were
  // given.
  EXPECT_EQ(after[0]["seq"], 2);
  EXPECT_EQ(after[0]["role"], "tool_call");
  EXPECT_EQ(after[1]["seq"], 3);
  EXPECT_EQ(after[1]["content"], "Found it.");
  // Members the fake does not need itself are passed on to the reader unchanged.
  EXPECT_EQ(after[1]["extra"], 1);
}

// ---- REST reply forms -----------------------------------------------------------------

TEST_F(FakeCloudTest, ProjectListAndWorkItemForms) {
  std::string key = cloud_->add_api_key();
  cloud_->add_workspace("acme", "Acme");
  std::string project = cloud_->add_project("acme", "ENG", "Engineering");
  cloud_->add_work_item("acme", "ENG", "Fix it");
  httplib::Headers h{{"X-Api-Key", key}, {"Accept", kJson}};
  cloud_->set_rest_forms({/*bare_project_list=*/true, /*item_project_id=*/true});
  Json projects = Json::parse(client()->Get("/api/v1/workspaces/acme/projects/", h)->body);
  ASSERT_TRUE(projects.is_array());
  EXPECT_EQ(projects.at(0)["id"], project);
  Json item = Json::parse(client()->Get("/api/v1/workspaces/acme/work-items/ENG-1/", h)->body);
  // The project's id appears under one of the two names, not under both, so a client that knows
  // just the other name finds nothing.
  EXPECT_EQ(item["project_id"], project);
  EXPECT_FALSE(item.contains("project"));
  Json listed = Json::parse(
      client()->Get("/api/v1/workspaces/acme/projects/" + project + "/work-items/", h)->body);
  // The bare array form applies to the project list; the list of work items keeps its "results"
  // wrapper, while its items follow the project_id form.
  EXPECT_EQ(listed["results"].at(0)["project_id"], project);
}

}  // namespace fake_cloud_test
}  // namespace korvel::fake_cloud_test
