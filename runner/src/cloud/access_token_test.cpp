// Access tokens and the single-flight refresh against the fake cloud.
#include "cloud/access_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/credentials.h"
#include "cloud/session_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/log.h"

namespace korvel::cloud {
namespace access_token_test {

using namespace session_test;

class AccessTokenTest : public TransportTest {};

TEST_F(AccessTokenTest, TenConcurrentCallersShareOneRefresh) {
  auto t = transport();
  // Hold the refresh long enough that every caller arrives while it runs.
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::delay_by(200ms));
  auto body = [](std::shared_ptr<RunnerTransport> t) -> async::awaitable<std::vector<std::string>> {
    std::vector<async::TaskHandle<std::optional<std::string>>> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      auto one =
          [](std::shared_ptr<RunnerTransport> t) -> async::awaitable<std::optional<std::string>> {
        auto tok = co_await bearer_token(t);
        if (!tok) co_return std::nullopt;
        co_return tok->token;
      };
      tasks.push_back(async::spawn(ex, one(t)));
    }
    std::vector<std::string> tokens;
    for (auto& h : tasks) {
      auto r = co_await h.join();
      tokens.push_back(r && *r ? **r : std::string("<failed>"));
    }
    co_return tokens;
  };
  auto tokens = run(body(t));
  ASSERT_EQ(tokens.size(), 10u);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 1u);
  for (const auto& tok : tokens) EXPECT_EQ(tok, tokens.front());
  EXPECT_NE(tokens.front(), "<failed>");
  // The rotated refresh token was written once. It is in use from the moment
  // the cloud answered (the old one is retired), so memory has it already.
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  auto view = cloud_->runner(creds_.runner_id);
  EXPECT_EQ(w[0].token_in_memory_at_write, view->refresh_token);
  ASSERT_TRUE(view);
  EXPECT_EQ(w[0].token, view->refresh_token);
  EXPECT_EQ(w[0].generation, view->refresh_token_generation);
  auto g = t->credentials.state->try_lock();
  EXPECT_EQ((*g)->refresh_token, view->refresh_token);
}

TEST_F(AccessTokenTest, ExpiryMarginIsSixtySeconds) {
  util::FakeClock wall;
  struct Case {
    std::chrono::seconds left;
    bool refreshes;
  };
  auto t = transport();
  t->wall = &wall;
  for (auto c : {Case{61s, false}, Case{60s, true}, Case{-5s, true}}) {
    SCOPED_TRACE(c.left.count());
    {
      auto g = t->state.try_lock();
      (*g)->access =
          AccessToken{"held", wall.now() + c.left, async::now() + c.left, std::chrono::hours(1)};
    }
    cloud_->clear_requests();
    auto tok = run(bearer_token(t));
    ASSERT_TRUE(tok.ok()) << tok.error().to_string();
    EXPECT_EQ(tok->token == "held", !c.refreshes);
    EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), c.refreshes ? 1u : 0u);
  }
}

// A refresh asked for after the previous one has ended is a refresh of its own:
// joining the finished flight would hand back the token the caller just found
// wanting (the race behind a flaky expiry-margin test).
TEST_F(AccessTokenTest, EveryRefreshAfterTheLastOneEndedGoesToTheCloud) {
  auto t = transport();
  static constexpr int kRounds = 300;
  auto body = [](std::shared_ptr<RunnerTransport> t) -> async::awaitable<int> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await refresh_access_token_single_flight(t);
      if (!r) co_return i;
    }
    co_return kRounds;
  };
  EXPECT_EQ(run(body(t)), kRounds);
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), static_cast<std::size_t>(kRounds));
  auto view = cloud_->runner(t->runner_id.to_string());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->refreshes, static_cast<std::size_t>(kRounds));
}

TEST_F(AccessTokenTest, RefreshFailuresReachWaitersAsTheirKindOrNetwork) {
  struct Case {
    const char* name;
    Fault fault;
    TransportError::Kind kind;
    const char* text_prefix;
  };
  std::vector<Case> cases = {
      {"replayed", Fault::auth(AuthCode::RefreshTokenReplayed),
       TransportError::Kind::RefreshTokenReplayed, ""},
      {"id mismatch", Fault::auth(AuthCode::RunnerIdMismatch),
       TransportError::Kind::RunnerIdMismatch, ""},
      {"server error", Fault::server_error(500), TransportError::Kind::Network,
       "server: HTTP 500: "},
      {"rate limited", Fault::rate_limited(), TransportError::Kind::Network, "rate_limited"},
      {"bad body", Fault::malformed_body(), TransportError::Kind::Network,
       "protocol: refresh body: "},
      {"cut body", Fault::truncate_body(), TransportError::Kind::Network,
       "protocol: refresh body: transfer closed"},
  };
  auto t = transport();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->inject_fault(Endpoint::RunnerRefresh, c.fault);
    auto r = run(refresh_access_token_single_flight(t));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.text_prefix));
  }
  // curl resends once on a reused connection that died, so the drop must stay.
  cloud_->set_fault(Endpoint::RunnerRefresh, Fault::drop());
  auto dropped = run(refresh_access_token_single_flight(t));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind(), TransportError::Kind::Network);
  EXPECT_THAT(dropped.error().text(), ::testing::StartsWith("network: "));
  auto g = t->state.try_lock();
  EXPECT_FALSE((*g)->access.has_value());
  EXPECT_FALSE((*g)->refresh_in_flight);
}

TEST_F(AccessTokenTest, ALostRefreshReplyIsNeverSentAgainByTheHttpLayer) {
  auto t = transport();
  // The first refresh leaves a pooled connection behind.
  ASSERT_TRUE(run(refresh_access_token_single_flight(t)).ok());
  // The cloud rotates the token, then the connection dies without a reply. A
  // resend on the pooled connection would present the spent token again.
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::drop().handled_first());
  auto lost = run(refresh_access_token_single_flight(t));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), TransportError::Kind::Network) << lost.error().to_string();
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 2u);
}

// A refresh the cloud has answered is kept even when the daemon stops while
// it runs: the rotated token reaches the writer, or the next start would
// present a spent token and be refused for good.
TEST_F(AccessTokenTest, ARefreshStoppedByShutdownStillStoresTheRotatedToken) {
  auto t = transport();
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::delay_by(300ms));
  (void)rt_.spawn(refresh_access_token_single_flight(t));
  for (int i = 0; i < 500 && cloud_->request_count(Endpoint::RunnerRefresh) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 1u);
  // The HTTP client must not outlive the runtime's context: only the refresh
  // task holds the transport from here on.
  t.reset();
  rt_.shutdown(std::chrono::seconds(10));
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  auto view = cloud_->runner(creds_.runner_id);
  ASSERT_TRUE(view);
  EXPECT_EQ(w[0].token, view->refresh_token);
  EXPECT_EQ(w[0].generation, view->refresh_token_generation);
}

// What a stopping daemon does before its runtime goes away with no grace: it
// waits for the refresh in flight, even while its own task is being cancelled,
// and gives up at its limit when the cloud does not answer.
TEST_F(AccessTokenTest, SettlingWaitsForTheRefreshInFlightDespiteCancellation) {
  auto t = transport();
  EXPECT_TRUE(run(settle_refresh(t, 0ms))) << "nothing in flight";

  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::delay_by(300ms));
  (void)rt_.spawn(refresh_access_token_single_flight(t));
  for (int i = 0; i < 500 && cloud_->request_count(Endpoint::RunnerRefresh) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 1u);
  // The settle runs inside a task that the stop cancels, as in the daemon.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto stopping = [](std::shared_ptr<RunnerTransport> t,
                     std::shared_ptr<std::atomic<bool>> started) -> async::awaitable<bool> {
    started->store(true);
    co_return co_await settle_refresh(std::move(t), 60s);
  };
  auto settling = rt_.spawn(stopping(t, started));
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started->load());
  settling.cancel();
  std::optional<bool> settled = run(settling.join());
  ASSERT_TRUE(settled.has_value()) << "the cancelled settle did not return its answer";
  EXPECT_TRUE(*settled);
  auto w = writes();
  ASSERT_EQ(w.size(), 1u) << "the rotated token was not stored before the settle returned";
  auto view = cloud_->runner(creds_.runner_id);
  ASSERT_TRUE(view);
  EXPECT_EQ(w[0].token, view->refresh_token);

  // A refresh that outlasts the limit is reported, not waited for.
  {
    auto g = t->state.try_lock();
    (*g)->access.reset();
  }
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::delay_by(30s));
  (void)rt_.spawn(refresh_access_token_single_flight(t));
  for (int i = 0; i < 500 && cloud_->request_count(Endpoint::RunnerRefresh) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 2u);
  EXPECT_FALSE(run(settle_refresh(t, 200ms)));
}

// The cloud retired the old refresh token when it answered: a pair the file
// refuses is used from memory all the same, the next refresh presents it, and
// the save is retried until it lands.
TEST_F(AccessTokenTest, APairTheFileRefusesIsUsedAndSavedOnceTheFileTakesIt) {
  async::ManualClock clock;
  async::ScopedClock use(clock);
  util::log::CaptureSink sink;
  *fail_writes_ = true;
  auto t = transport();
  auto first = run(bearer_token(t));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const std::string rotated = cloud_->runner(creds_.runner_id)->refresh_token;
  {
    auto creds = t->credentials.state->try_lock();
    EXPECT_EQ((*creds)->refresh_token, rotated);
  }
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sink.contains("could not save the runner's rotated token to " +
                            t->credentials.credentials_path.string()));

  // The next refresh presents the pair in use, not the retired one.
  ASSERT_TRUE(run(refresh_access_token_single_flight(t)).ok());
  EXPECT_EQ(cloud_->runner(creds_.runner_id)->refreshes, 2u);
  std::size_t warnings = 0;
  for (const std::string& line : sink.lines()) {
    warnings += line.find("could not save the runner's rotated token") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);

  // The retry lands once the file takes writes again, with the newest pair.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  *fail_writes_ = false;
  clock.advance(std::chrono::seconds(5));
  for (int i = 0; i < 500 && writes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writes().size(), 1u);
  const auto view = cloud_->runner(creds_.runner_id);
  EXPECT_EQ(writes()[0].token, view->refresh_token);
  EXPECT_EQ(writes()[0].generation, view->refresh_token_generation);
}

TEST_F(AccessTokenTest, MachineTokenIsItsOwnAccessTokenWithoutARequest) {
  auto t = transport();
  {
    auto g = t->credentials.state->try_lock();
    (*g)->refresh_token = "dm_machine";
  }
  auto tok = run(bearer_token(t));
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->token, "dm_machine");
  EXPECT_GT(tok->expires_at, util::system_clock().now() + std::chrono::hours(24 * 3649));
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerRefresh), 0u);
}

TEST_F(AccessTokenTest, RefreshRequestCarriesTheRefreshTokenAndAnEmptyObject) {
  auto t = transport();
  ASSERT_TRUE(run(bearer_token(t)).ok());
  auto reqs = cloud_->requests(Endpoint::RunnerRefresh);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/runner/runners/" + creds_.runner_id + "/refresh/");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + creds_.refresh_token);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "korvel/0.1.23-rc.7");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(AccessTokenTest, RotatedTokenIsPersistedToTheRealCredentialsFile) {
  korvel::testing::TempDir dir;
  auto t = transport();
  t->credentials.credentials_path = dir.path() / "runners" / creds_.runner_id / "credentials.toml";
  t->write_credentials = credentials_file_writer();
  ASSERT_TRUE(run(bearer_token(t)).ok());
  auto file = read_runner_credentials(t->credentials.credentials_path);
  ASSERT_TRUE(file.ok()) << file.error().full();
  auto view = cloud_->runner(creds_.runner_id);
  EXPECT_EQ(file->refresh.token, view->refresh_token);
  EXPECT_EQ(file->refresh.generation, view->refresh_token_generation);
  EXPECT_EQ(file->runner.id.to_string(), creds_.runner_id);
#ifndef _WIN32  // a Windows file's access is its security descriptor
  struct stat st {};
  ASSERT_EQ(::stat(t->credentials.credentials_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(ParseExpiresAtTest, ConvertsOffsetsToUtcAndNamesBadInput) {
  auto plus_two = parse_expires_at("2025-01-01T12:00:00+02:00");
  ASSERT_TRUE(plus_two.ok());
  EXPECT_EQ(util::format_rfc3339(*plus_two), "2025-01-01T10:00:00Z");
  auto bad = parse_expires_at("tomorrow");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::Protocol);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("parse iso8601 tomorrow: "));
}

TEST(TokenExpiresWithinTest, AtOrAfterTheExpiry) {
  util::FakeClock wall(util::Timestamp::from_unix(1000));
  EXPECT_TRUE(token_expires_within(util::Timestamp::from_unix(1060), 60, wall));
  EXPECT_FALSE(token_expires_within(util::Timestamp::from_unix(1061), 60, wall));
  EXPECT_TRUE(token_expires_within(util::Timestamp::from_unix(999), 0, wall));
}

}  // namespace access_token_test
}  // namespace korvel::cloud
