// The runner POST family against the fake cloud, with injected time so every
// wait of the retry policy is asserted exactly.
#include "cloud/post_family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/retry_policy.h"
#include "cloud/session_test_support.h"
#include "util/log.h"

namespace korvel::cloud {
namespace post_family_test {

using namespace session_test;
namespace log = util::log;

const util::Uuid kRun = *util::Uuid::parse("6f1c2a0e-8a3b-4a55-9a0e-1f2e3d4c5b6a");

class PostFamilyTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    clock_.set_auto_advance(true);
  }

  TransportResult<void> post(const std::shared_ptr<RunnerTransport>& t, std::string key = "key-1") {
    auto url = run_url(*t, kRun, "complete");
    nlohmann::json body = {{"type", "run_completed"}, {"run_id", kRun.to_string()}};
    return run(post_with_retry(t, url, body, key));
  }

  // delay_ms of every "returned retryable status" line, in order.
  std::vector<std::string> status_delays() const {
    std::vector<std::string> out;
    for (const auto& r : sink_.records()) {
      if (r.message == "runner POST returned retryable status; retrying") {
        out.push_back(r.field("delay_ms").value_or("?"));
      }
    }
    return out;
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
  }

  async::ManualClock clock_;
  async::ScopedClock use_clock_{clock_};
  async::TimePoint start_ = clock_.now();
  log::CaptureSink sink_{log::Filter(log::Level::kWarn)};
};

TEST_F(PostFamilyTest, ServerErrorOnEveryTryGivesNineTriesWithOneKeyAndTheDoublingDelays) {
  cloud_->set_fault(Endpoint::RunAction, Fault::server_error(500));
  auto t = transport();
  auto r = post(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Server);
  EXPECT_EQ(r.error().status(), 500);

  auto reqs = cloud_->requests(Endpoint::RunAction);
  ASSERT_EQ(reqs.size(), 9u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header("Idempotency-Key"), "key-1");
    EXPECT_EQ(req.header("X-Runner-Id"), creds_.runner_id);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.header("X-Runner-Protocol-Version").has_value());
  }
  EXPECT_THAT(status_delays(), ::testing::ElementsAre("500", "1000", "2000", "4000", "8000",
                                                      "16000", "30000", "30000"));
  std::vector<std::string> attempts;
  for (const auto& rec : sink_.records()) attempts.push_back(rec.field("attempt").value_or("?"));
  EXPECT_THAT(attempts, ::testing::ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  EXPECT_EQ(elapsed(), std::chrono::milliseconds(91'500));
}

TEST_F(PostFamilyTest, RetryAfterIsHonouredAndTheDelayStillDoubles) {
  cloud_->inject_fault(Endpoint::RunAction, Fault::retry_after_seconds(503, 5));
  cloud_->inject_fault(Endpoint::RunAction, Fault::server_error(503));
  auto t = transport();
  ASSERT_TRUE(post(t).ok());
  EXPECT_THAT(status_delays(), ::testing::ElementsAre("5000", "1000"));
  EXPECT_EQ(elapsed(), std::chrono::milliseconds(6000));
  EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 3u);
}

TEST_F(PostFamilyTest, RetryAfterVariants) {
  struct Case {
    const char* name;
    Fault fault;
    const char* delay_ms;
  };
  const auto now = std::chrono::system_clock::now();
  std::vector<Case> cases = {
      {"above the cap", Fault::retry_after_seconds(503, 120), "30000"},
      {"zero", Fault::retry_after_seconds(503, 0), "0"},
      {"date in the past", Fault::retry_after_date(503, now - std::chrono::hours(1)), "0"},
      {"not a number or date", Fault::retry_after_raw(503, "soon"), "500"},
      {"too large for 64 bits", Fault::retry_after_raw(503, "99999999999999999999999"), "500"},
      {"429 without header", Fault::rate_limited(), "500"},
  };
  auto t = transport();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    cloud_->inject_fault(Endpoint::RunAction, c.fault);
    ASSERT_TRUE(post(t).ok());
    EXPECT_THAT(status_delays(), ::testing::ElementsAre(c.delay_ms));
  }
}

TEST_F(PostFamilyTest, ClientErrorsEndThePostAtOnce) {
  auto t = transport();
  for (int status : {404, 409, 422, 403}) {
    SCOPED_TRACE(status);
    cloud_->clear_requests();
    cloud_->inject_fault(Endpoint::RunAction, Fault::respond(status, R"({"error":"no"})"));
    auto r = post(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Server);
    EXPECT_EQ(r.error().status(), status);
    EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 1u);
  }
}

// A post that must arrive ends only on the cloud's own last word: every other
// answer is tried again with the 5xx back-off, and the post goes through once
// the answers stop.
TEST_F(PostFamilyTest, APostThatMustArriveEndsOnlyOnAFinalRefusal) {
  struct Case {
    const char* what;
    Fault fault;
    bool final;
  };
  Fault page = Fault::respond(404, "<html><body><h1>404 Not Found</h1></body></html>");
  page.content_type = "text/html";
  const Case cases[] = {
      {"a proxy's 404 page", page, false},
      {"408", Fault::respond(408, "<html>Request Timeout</html>"), false},
      {"413", Fault::respond(413, R"({"error":"payload_too_large"})"), false},
      {"409 with a code not final", Fault::respond(409, R"({"error":"run_busy"})"), false},
      {"401 page of an auth proxy", Fault::respond(401, "<html>Sign in</html>"), false},
      {"the run unknown", Fault::respond(404, R"({"error":"run_not_found"})"), true},
      {"the key reused",
       Fault::respond(422, R"({"detail":"another body","error":"idempotency_key_reused"})"), true},
  };
  auto t = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_requests();
    cloud_->clear_faults();
    cloud_->inject_fault(Endpoint::RunAction, c.fault, 3);
    auto url = run_url(*t, kRun, "complete");
    nlohmann::json body = {{"type", "run_completed"}, {"run_id", kRun.to_string()}};
    auto r = run(post_with_retry(t, url, body, util::Uuid::new_v4().to_string(),
                                 PostRetry::UntilFinal));
    if (c.final) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is_final_refusal(r.error())) << r.error().to_string();
      EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 1u);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 4u);
    }
  }
}

TEST_F(PostFamilyTest, ExpiredAccessTokenIsRefreshedOnceAndRetriedAtOnce) {
  auto t = transport();
  ASSERT_TRUE(post(t, "warm-up").ok());  // holds an access token now
  const auto refreshes = cloud_->request_count(Endpoint::RunnerRefresh);
  cloud_->inject_fault(Endpoint::RunAction, Fault::auth(AuthCode::AccessTokenExpired));
  const auto before = clock_.now();
  ASSERT_TRUE(post(t).ok());
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), refreshes + 1);
  EXPECT_EQ(clock_.now(), before);  // the refresh retry waits for nothing
  auto reqs = cloud_->requests(Endpoint::RunAction);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs[reqs.size() - 2].header("Authorization"), reqs.back().header("Authorization"));
}

TEST_F(PostFamilyTest, SecondUnauthorisedReplyAfterARefreshEndsThePost) {
  cloud_->inject_fault(Endpoint::RunAction, Fault::auth(AuthCode::AccessTokenExpired), 2);
  auto t = transport();
  auto r = post(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::AccessTokenExpired);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 2u);
  // The first refresh fetched the first token; the 401 caused exactly one more.
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 2u);
}

TEST_F(PostFamilyTest, RevokedRunnerIsNeitherRefreshedNorRetried) {
  cloud_->inject_fault(Endpoint::RunAction, Fault::auth(AuthCode::RunnerRevoked));
  auto t = transport();
  auto r = post(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::RunnerRevoked);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunAction), 1u);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 1u);
}

TEST_F(PostFamilyTest, DroppedConnectionsAreRetriedAsNetworkErrors) {
  auto t = transport();
  ASSERT_TRUE(post(t, "warm-up").ok());
  cloud_->set_fault(Endpoint::RunAction, Fault::drop());
  auto r = post(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
  // curl itself may resend once on a pooled connection that died, so the
  // server can see more requests than the post made tries.
  EXPECT_GE(cloud_->request_count(Endpoint::RunAction), 1u + 9u);
  std::size_t failed_lines = 0;
  for (const auto& rec : sink_.records())
    failed_lines += rec.message == "runner POST failed; retrying";
  EXPECT_EQ(failed_lines, 8u);
}

TEST_F(PostFamilyTest, RefusedConnectionIsNetworkAfterNineTries) {
  auto t = transport();
  ASSERT_TRUE(post(t, "warm-up").ok());
  // Same transport (token in hand), a port nobody listens on.
  auto dead = std::make_shared<RunnerTransport>(t->credentials, client("http://127.0.0.1:1"),
                                                t->runner_id, t->write_credentials);
  {
    auto g = t->state.try_lock();
    auto d = dead->state.try_lock();
    (*d)->access = (*g)->access;
  }
  auto url = run_url(*dead, kRun, "complete");
  auto r = run(post_with_retry(dead, url, nlohmann::json::object(), "k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
}

TEST_F(PostFamilyTest, AnySuccessBodyCountsAsDelivered) {
  auto t = transport();
  for (std::string body : {"", "not json"}) {
    cloud_->inject_fault(Endpoint::RunAction, Fault::respond(200, body));
    EXPECT_TRUE(post(t).ok());
  }
}

TEST_F(PostFamilyTest, CredentialsAreNotSentOverPlainHttpToAnotherHost) {
  auto t = transport("http://localhost:1@evil.example");
  auto url = run_url(*t, kRun, "complete");
  auto r = run(post_with_retry(t, url, nlohmann::json::object(), "k"));
  ASSERT_FALSE(r.ok());
  // The refresh was refused before anything was sent; its waiters see the
  // refusal as a network failure carrying the local text, which is not retried
  // into a different outcome.
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("local: "));
  // Direct posts with a token in hand are refused as Local and not retried.
  {
    auto g = t->state.try_lock();
    (*g)->access = AccessToken{"tok", util::system_clock().now() + std::chrono::hours(1),
                               async::now() + std::chrono::hours(1), std::chrono::hours(1)};
  }
  auto direct = run(post_with_retry(t, url, nlohmann::json::object(), "k"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind(), TransportError::Kind::Local);
}

TEST(ResponseRetryDelayTest, ReadsSecondsAndDates) {
  util::FakeClock wall(util::Timestamp::from_unix(1'445'412'470));  // 07:27:50 GMT
  struct Case {
    std::optional<std::string> header;
    std::optional<std::chrono::milliseconds> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"5", 5000ms},
      {"+7", 7000ms},
      {"  12\t", 12000ms},
      {"31", 30000ms},
      {"18446744073709551615", 30000ms},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 10000ms},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0ms},
      {"Wed, 21 Oct 2015 09:00:00 GMT", 30000ms},
      {"5\x01", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    http::ResponseHead head;
    head.status = 503;
    if (c.header) head.headers.push_back({"retry-after", *c.header});
    EXPECT_EQ(response_retry_delay(head, wall), c.want);
  }
}

TEST(RetryPolicyTest, RetryableKinds) {
  using K = TransportError::Kind;
  EXPECT_TRUE(is_retryable(TransportError::network("x")));
  EXPECT_TRUE(is_retryable(TransportError::timeout("x")));
  EXPECT_TRUE(is_retryable(TransportError::connect("x")));
  EXPECT_TRUE(is_retryable(TransportError::of(K::RateLimited)));
  EXPECT_TRUE(is_retryable(TransportError::server(500, "")));
  EXPECT_TRUE(is_retryable(TransportError::server(503, "")));
  EXPECT_FALSE(is_retryable(TransportError::server(499, "")));
  EXPECT_FALSE(is_retryable(TransportError::of(K::AccessTokenExpired)));
  EXPECT_FALSE(is_retryable(TransportError::protocol("x")));
  EXPECT_FALSE(is_retryable(TransportError::local("x")));
}

// Only a 4xx in the cloud's JSON error form with a code no later try changes
// is its last word.
TEST(RetryPolicyTest, FinalRefusals) {
  struct Case {
    TransportError error;
    bool final;
  };
  const Case cases[] = {
      {TransportError::server(404, R"({"error":"run_not_found"})"), true},
      {TransportError::server(404, R"({"error":"chat_session_not_found"})"), true},
      {TransportError::server(409, R"({"error":"run_already_ended","detail":"completed"})"), true},
      {TransportError::server(422, R"({"detail":"x","error":"idempotency_key_reused"})"), true},
      {TransportError::server(404, "<html><h1>Not Found</h1></html>"), false},
      {TransportError::server(404, R"({"error":"not_found"})"), false},
      {TransportError::server(409, R"({"error":"run_busy"})"), false},
      {TransportError::server(404, R"({"error":{"code":"run_not_found"}})"), false},
      {TransportError::server(404, R"(["run_not_found"])"), false},
      // Cut short by the error's bound: not read as the cloud's answer.
      {TransportError::server(404, R"({"error":"run_not_found","detail":"abc)"), false},
      {TransportError::server(408, R"({"error":"run_not_found"})"), false},
      {TransportError::server(413, R"({"error":"run_not_found"})"), false},
      {TransportError::server(500, R"({"error":"run_not_found"})"), false},
      {TransportError::of(TransportError::Kind::RateLimited), false},
      {TransportError::of(TransportError::Kind::RunnerRevoked), false},
      {TransportError::protocol("serialize ClientMsg: x"), false},
      {TransportError::local("x"), false},
      {TransportError::network("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(is_final_refusal(c.error), c.final);
    EXPECT_EQ(should_retry(c.error, PostRetry::UntilFinal), !c.final);
  }
}

}  // namespace post_family_test
}  // namespace korvel::cloud
