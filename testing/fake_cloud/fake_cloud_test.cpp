// The fake cloud's state machine, driven over real HTTP with a plain blocking client.
#include "testing/fake_cloud/fake_cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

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

constexpr const char* kJson = "application/json";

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

Json poll_body(const std::vector<std::string>& acks) {
  return {{"ack", acks},
          {"status",
           {{"status", "idle"}, {"in_flight_run", nullptr}, {"ts", "2024-05-01T10:00:00.500Z"}}}};
}

// A runner as the production client would hold it: credentials, access token, session.
struct Runner {
  RunnerCredentials creds;
  std::string access;
  std::string session;
};

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCloudOptions options;
    options.poll_hold = 150ms;
    options.machine_poll_hold = 150ms;
    options.threads = 16;
    cloud_ = std::make_unique<FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
  }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(cloud_->base_url());
    c->set_read_timeout(10, 0);
    c->set_url_encode(false);
    return c;
  }

  httplib::Result refresh(const std::string& runner_id, const std::string& refresh_token) {
    return client()->Post("/api/v1/runner/runners/" + runner_id + "/refresh/",
                          {{"Authorization", "Bearer " + refresh_token}}, "{}", kJson);
  }

  httplib::Headers runner_headers(const Runner& r) {
    return {{"Authorization", "Bearer " + r.access}, {"X-Runner-Id", r.creds.runner_id}};
  }

  httplib::Result open(Runner& r) {
    auto headers = runner_headers(r);
    headers.emplace("X-Runner-Protocol-Version", "4");
    auto res = client()->Post("/api/v1/runner/runners/" + r.creds.runner_id + "/sessions/", headers,
                              hello().dump(), kJson);
    if (res && res->status == 200) r.session = Json::parse(res->body)["session_id"];
    return res;
  }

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
    EXPECT_TRUE(res && res->status == 200);
    r.access = Json::parse(res->body)["access_token"];
    auto opened = open(r);
    EXPECT_TRUE(opened && opened->status == 200);
    return r;
  }

  static Json frames(const httplib::Result& res) { return Json::parse(res->body)["messages"]; }

  std::unique_ptr<FakeCloud> cloud_;
};

// ---- sessions, polls and acks ---------------------------------------------------------

TEST_F(FakeCloudTest, OpenPollMessageAck) {
  Runner r = connected_runner();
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
  EXPECT_EQ(cloud_->runner(r.creds.runner_id)->unacked, std::vector<std::string>{stream_id});

  // The ack rides on the next poll, which then holds and ends without frames.
  auto second = poll(r, r.session, {stream_id});
  ASSERT_TRUE(second);
  EXPECT_TRUE(frames(second).empty());
  auto view = cloud_->runner(r.creds.runner_id);
  EXPECT_EQ(view->acked, std::vector<std::string>{stream_id});
  EXPECT_TRUE(view->unacked.empty());
  EXPECT_EQ(view->pending, 0u);
  EXPECT_EQ(view->last_heartbeat["ts"], "2024-05-01T10:00:00.500Z");
}

TEST_F(FakeCloudTest, HeldPollAnswersWhenAMessageArrives) {
  cloud_->set_poll_hold(30s);
  Runner r = connected_runner();
  auto held = std::async(std::launch::async, [&] { return poll(r, r.session); });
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
  auto held = std::async(std::launch::async, [&] { return poll(r, first); });
  ASSERT_TRUE(cloud_->wait_for_requests(Endpoint::RunnerPoll, 1, 10s));

  Runner again = r;
  auto reopened = open(again);
  ASSERT_TRUE(reopened && reopened->status == 200);
  EXPECT_NE(again.session, first);

  auto evicted = held.get();
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->status, 409);
  EXPECT_EQ(evicted->body, "session replaced by a newer session");
  auto late = poll(r, first);  // any later poll of the old session is refused the same way
  EXPECT_EQ(late->status, 409);

  auto view = cloud_->runner(r.creds.runner_id);
  EXPECT_EQ(view->sessions_opened, 2u);
  EXPECT_EQ(view->evictions, 1u);
  EXPECT_EQ(view->session_id, again.session);
}

TEST_F(FakeCloudTest, UnackedMessagesAreRedeliveredOnANewSession) {
  Runner r = connected_runner();
  std::string stream_id = cloud_->push_server_message(r.creds.runner_id, {{"type", "ping"}}, "m");
  ASSERT_EQ(frames(poll(r, r.session)).size(), 1u);
  EXPECT_TRUE(frames(poll(r, r.session)).empty());  // delivered, not acked: not sent twice

  ASSERT_EQ(open(r)->status, 200);
  Json again = frames(poll(r, r.session));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["stream_id"], stream_id);
  EXPECT_EQ(again[0]["mid"], "m");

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
  EXPECT_EQ(poll(r, r.session)->status, 409);
}

TEST_F(FakeCloudTest, OpenExtrasAreSentOnceAndWelcomeCarriesTheInterval) {
  Runner r = connected_runner();
  Json redeliver{{"type", "assign"}, {"run_id", "r1"}};
  cloud_->set_next_open_extras(r.creds.runner_id, {std::nullopt, redeliver, nullptr});
  Json reply = Json::parse(open(r)->body);
  EXPECT_EQ(reply["redeliver"], redeliver);
  EXPECT_FALSE(reply.contains("resume_ack"));
  EXPECT_EQ(reply["welcome"]["long_poll_interval_secs"], 25);
  EXPECT_EQ(reply["welcome"]["protocol_version"], 4);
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
  Json no_slug = hello();
  no_slug.erase("project_slug");
  Json bad_status = hello();
  bad_status["status"] = "sleeping";
  const Case cases[] = {
      {"member missing", no_slug, true, 400},
      {"unknown status", bad_status, true, 400},
      {"no protocol header", hello(), false, 400},
  };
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
  EXPECT_EQ(rotated["refresh_token_generation"], 2);
  EXPECT_TRUE(rotated["access_token_expires_at"].get<std::string>().ends_with("Z"));

  auto replayed = refresh(c.runner_id, c.refresh_token);
  EXPECT_EQ(replayed->status, 401);
  EXPECT_NE(replayed->body.find("refresh_token_replayed"), std::string::npos);
  auto unknown = refresh(c.runner_id, "rt_never_issued");
  EXPECT_EQ(unknown->status, 401);
  EXPECT_NE(unknown->body.find("invalid_refresh_token"), std::string::npos);

  auto next = refresh(c.runner_id, rotated["refresh_token"]);
  ASSERT_EQ(next->status, 200);
  EXPECT_EQ(Json::parse(next->body)["refresh_token_generation"], 3);
  auto view = cloud_->runner(c.runner_id);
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
  descr.refresh_token = machine.machine_token;
  Runner r;
  r.creds = cloud_->add_runner(descr);
  r.access = machine.machine_token;
  EXPECT_EQ(open(r)->status, 200);
  EXPECT_EQ(refresh(r.creds.runner_id, machine.machine_token)->status, 400);
  cloud_->revoke_machine(machine.dev_machine_id);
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
    if (c.key) h.emplace("Idempotency-Key", "key-2");
    auto res = client()->Post(c.path, h, c.body.dump(), kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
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
  EXPECT_EQ(res->body.find("run_not_found"), std::string::npos);
  cloud_->set_queued_endpoint_present(true);
  res = client()->Post("/api/v1/runner/runs/" + run + "/queued/", headers, queued.dump(), kJson);
  EXPECT_EQ(res->status, 200);
}

// ---- fault injection ------------------------------------------------------------------

TEST_F(FakeCloudTest, InjectedFaultsApplyInOrderThenClear) {
  struct Case {
    const char* name;
    Fault fault;
    int status;  // 0: no response at all
    const char* header;
    const char* header_value;
    const char* body_part;
  };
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
  };
  for (const auto& c : cases) {
    Runner r = connected_runner();
    cloud_->inject_fault(Endpoint::RunnerPoll, c.fault, 2);
    EXPECT_EQ(cloud_->pending_faults(Endpoint::RunnerPoll), 2u) << c.name;
    for (int i = 0; i < 2; ++i) {
      auto res = poll(r, r.session);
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
  cloud_->inject_fault(Endpoint::RunnerSessionOpen, Fault::server_error(502));  // another endpoint
  EXPECT_EQ(poll(r, r.session)->status, 500);
  EXPECT_EQ(poll(r, r.session)->status, 429);
  EXPECT_EQ(poll(r, r.session)->status, 200);
  auto log = cloud_->requests(Endpoint::RunnerPoll);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].faulted);
  EXPECT_EQ(log[1].status, 429);
  EXPECT_FALSE(log[2].faulted);
  EXPECT_EQ(log[2].header("x-runner-id"), r.creds.runner_id);
  EXPECT_EQ(log[2].json_body(), poll_body({}));
  EXPECT_EQ(cloud_->pending_faults(Endpoint::RunnerSessionOpen), 1u);

  cloud_->set_fault(Endpoint::RunnerPoll, Fault::server_error(500));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(r, r.session)->status, 500);
  cloud_->clear_faults(Endpoint::RunnerPoll);
  EXPECT_EQ(poll(r, r.session)->status, 200);
}

TEST_F(FakeCloudTest, FaultAfterHandlingLosesTheReplyButKeepsTheStateChange) {
  RunnerCredentials c = cloud_->add_runner();
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::drop().handled_first());
  EXPECT_FALSE(refresh(c.runner_id, c.refresh_token));
  // The cloud rotated although the runner never saw the new token.
  EXPECT_EQ(cloud_->runner(c.runner_id)->refresh_token_generation, 2u);
  EXPECT_EQ(refresh(c.runner_id, c.refresh_token)->status, 401);
}

// ---- machine control session ----------------------------------------------------------

TEST_F(FakeCloudTest, MachineSessionDeliversCommandsAndRecordsResults) {
  auto m = cloud_->add_dev_machine();
  auto c = client();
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

  EXPECT_EQ(c->Post(base + "/commands/req-1/result/", auth, R"({"status":"ok"})", kJson)->status,
            200);
  c->Post(base + "/sessions/" + sid + "/poll", auth, Json{{"ack", {stream_id}}}.dump(), kJson);
  auto view = cloud_->machine(m.dev_machine_id);
  EXPECT_EQ(view->acked, std::vector<std::string>{stream_id});
  ASSERT_EQ(view->command_results.size(), 1u);
  EXPECT_EQ(view->command_results[0].request_id, "req-1");
  EXPECT_EQ(view->command_results[0].body["status"], "ok");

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
  Json body{{"enrollment_token", token}, {"host_label", "devbox"}};
  auto first = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  ASSERT_EQ(first->status, 201);
  Json reply = Json::parse(first->body);
  EXPECT_EQ(reply["runner_name"], "laptop");
  EXPECT_EQ(reply["project_identifier"], "ENG");
  EXPECT_EQ(reply["protocol_version"], 4);
  EXPECT_TRUE(cloud_->runner(reply["runner_id"]));

  auto second = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  EXPECT_EQ(second->status, 400);
  EXPECT_NE(second->body.find("enrollment_token_already_used"), std::string::npos);
  body["enrollment_token"] = "et_unknown";
  auto unknown = client()->Post("/api/v1/runner/runners/enroll/", body.dump(), kJson);
  EXPECT_NE(unknown->body.find("invalid_or_expired_enrollment_token"), std::string::npos);
}

TEST_F(FakeCloudTest, RunnerCreationAndDeletion) {
  std::string key = cloud_->add_api_key();
  const std::string machine = "3f2c8f0e-9a1b-4c5d-8e7f-0a1b2c3d4e5f";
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
  body["dev_machine_id"] = "3F2C8F0E-9A1B-4C5D-8E7F-0A1B2C3D4E5F";
  EXPECT_EQ(
      client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", key}}, body.dump(), kJson)->status,
      400);

  auto deleted =
      client()->Delete("/api/v1/runners/" + id + "/?purge_local=true", {{"X-Api-Key", key}});
  EXPECT_EQ(deleted->status, 204);
  auto view = cloud_->runner(id);
  EXPECT_TRUE(view->deleted);
  EXPECT_EQ(view->purge_local, true);
  EXPECT_EQ(client()
                ->Delete("/api/v1/runners/" + id + "/?purge_local=true", {{"X-Api-Key", key}})
                ->status,
            404);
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
  std::string item_path = "/api/v1/workspaces/acme/projects/" + project + "/work-items/" +
                          item["id"].get<std::string>() + "/";
  auto patched = c->Patch(item_path, h, Json{{"state", states[3]["id"]}}.dump(), kJson);
  ASSERT_EQ(patched->status, 200);
  EXPECT_EQ(Json::parse(patched->body)["state"], states[3]["id"]);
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
  Json after = Json::parse(c->Get(base + "messages/?after=1&limit=200", h)->body);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["role"], "assistant");
  EXPECT_EQ(after[0]["content"], "All green.");
}

}  // namespace fake_cloud_test
}  // namespace korvel::fake_cloud_test
