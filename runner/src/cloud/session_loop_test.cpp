// The runner session loop against the fake cloud, with a test consumer in
// place of the runner loop and injected time for the back-off sequences.
#include "cloud/session_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/access_token.h"
#include "cloud/session_test_support.h"
#include "util/log.h"

namespace korvel::cloud {
namespace session_loop_test {

using namespace session_test;
namespace log = util::log;

struct TestHooks : SessionHooks {
  std::uint32_t bootstrap_failed() override { return ++failures; }
  void session_opened() override { ++opened; }
  void set_connected(bool c) override {
    if (!c) ++disconnected;
    std::lock_guard lock(m);
    connected.push_back(c);
  }
  std::vector<bool> connected_changes() {
    std::lock_guard lock(m);
    return connected;
  }
  std::vector<bool> connected;
  void request_daemon_shutdown() override { ++shutdowns; }
  void set_runner_status(RunnerStatus s) override {
    std::lock_guard lock(m);
    statuses.push_back(s);
  }
  std::vector<RunnerStatus> status_changes() {
    std::lock_guard lock(m);
    return statuses;
  }
  std::mutex m;
  std::vector<RunnerStatus> statuses;
  std::atomic<std::uint32_t> failures{0};
  std::atomic<int> opened{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> shutdowns{0};
};

// What the test consumer took from the mailbox.
struct Consumed {
  mutable std::mutex m;
  std::vector<MailboxEntry> entries;
  std::size_t size() const {
    std::lock_guard lock(m);
    return entries.size();
  }
  std::vector<MailboxEntry> copy() const {
    std::lock_guard lock(m);
    return entries;
  }
};

async::awaitable<void> consume(async::Receiver<MailboxEntry> rx,
                               async::UnboundedSender<std::string> acks,
                               std::shared_ptr<Consumed> out) {
  while (auto e = co_await rx.recv()) {
    if (e->stream_id) acks.send(*e->stream_id);
    std::lock_guard lock(out->m);
    out->entries.push_back(std::move(*e));
  }
}

class SessionLoopTest : public TransportTest {
 protected:
  // Starts the loop and (unless `close_mailbox`) a consumer.
  void start(bool close_mailbox = false) {
    auto [tx, rx] = async::channel<MailboxEntry>(kMailboxCapacity);
    auto [ack_tx, ack_rx] = async::unbounded_channel<std::string>();
    HttpLoopContext ctx;
    ctx.transport = transport_;
    ctx.hello = hello();
    ctx.mailbox = tx;
    ctx.acks = std::move(ack_rx);
    ctx.hooks = hooks_;
    ctx.teardown = teardown_;
    disconnect_ = ctx.disconnect;
    pause_ = ctx.pause;
    if (close_mailbox) {
      rx.close();
      closed_rx_ = std::move(rx);
    } else {
      consumer_ = rt_.spawn(consume(std::move(rx), ack_tx, consumed_));
    }
    loop_ = rt_.spawn(run_runner_session(std::move(ctx)));
  }

  bool wait_for(const std::function<bool()>& cond) { return cloud_->wait_until(cond, 20s); }

  // Asks the loop to disconnect until it has ended.
  void disconnect() {
    ASSERT_TRUE(wait_for([&] {
      disconnect_.notify_waiters();
      return loop_.is_finished();
    }));
  }

  std::vector<std::string> field_of(std::string_view message_start, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : sink_.records()) {
      if (r.message.starts_with(message_start)) out.push_back(r.field(key).value_or("?"));
    }
    return out;
  }

  std::shared_ptr<RunnerTransport> transport_ = nullptr;
  std::shared_ptr<TestHooks> hooks_ = std::make_shared<TestHooks>();
  std::shared_ptr<std::atomic<bool>> teardown_;
  std::shared_ptr<Consumed> consumed_ = std::make_shared<Consumed>();
  async::Notify disconnect_;
  async::Notify pause_;
  async::TaskHandle<void> loop_;
  async::TaskHandle<void> consumer_;
  async::Receiver<MailboxEntry> closed_rx_;
  log::CaptureSink sink_{log::Filter(log::Level::kDebug)};

  void SetUp() override {
    TransportTest::SetUp();
    transport_ = transport();
  }
  // The task handles and the transport hold executors of the runtime: drop them
  // before the runtime goes.
  void TearDown() override {
    loop_ = {};
    consumer_ = {};
    transport_.reset();
    closed_rx_ = {};
    TransportTest::TearDown();
  }
};

TEST_F(SessionLoopTest, OpensPollsDeliversAndAcknowledges) {
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  auto first = consumed_->copy()[0];
  auto* welcome = first.message.get_if<ServerMsg::Welcome>();
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->heartbeat_interval_secs, 25u);
  EXPECT_FALSE(first.stream_id.has_value());
  EXPECT_EQ(hooks_->opened, 1);

  auto open = cloud_->requests(Endpoint::RunnerSessionOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].header("X-Runner-Protocol-Version"), "4");

  const std::string stream =
      cloud_->push_server_message(creds_.runner_id, {{"type", "config_push"}});
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 2; }));
  EXPECT_TRUE(consumed_->copy()[1].message.is<ServerMsg::ConfigPush>());
  ASSERT_TRUE(wait_for([&] {
    auto v = cloud_->runner(creds_.runner_id);
    return v && v->acked == std::vector<std::string>{stream};
  }));

  disconnect();
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerSessionClose), 1u);
  EXPECT_EQ(hooks_->disconnected, 0);  // a disconnect is no error exit
  EXPECT_FALSE(sink_.contains("http loop exited"));
}

TEST_F(SessionLoopTest, EvictionsWaitTwoFourEightAndReopenWithoutRedelivering) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  OpenReplyExtras extras;
  extras.redeliver = {{"type", "cancel"}, {"run_id", util::Uuid::new_v4().to_string()}};
  cloud_->set_next_open_extras(creds_.runner_id, extras);
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::evicted("replaced"), 3);
  ASSERT_TRUE(wait_for([&] { return cloud_->runner(creds_.runner_id)->sessions_opened >= 4; }));
  EXPECT_THAT(field_of("session evicted (replaced); reopening", "backoff_secs"),
              ::testing::ElementsAre("2", "4", "8"));
  EXPECT_THAT(field_of("session evicted", "consecutive"), ::testing::ElementsAre("1", "2", "3"));

  // A successful poll in between resets the next wait to 2 s.
  ASSERT_TRUE(wait_for([&] { return cloud_->request_count(Endpoint::RunnerPoll) >= 5; }));
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::evicted("again"));
  ASSERT_TRUE(wait_for([&] { return cloud_->runner(creds_.runner_id)->sessions_opened >= 5; }));
  EXPECT_THAT(field_of("session evicted (again)", "backoff_secs"), ::testing::ElementsAre("2"));

  disconnect();
  // Only the bootstrap welcome reached the runner loop.
  ASSERT_EQ(consumed_->size(), 1u);
  EXPECT_EQ(hooks_->opened, 1);
}

// The back-off doubles to 30 s, and once the failures have lasted a minute it
// is at most 10 s: a cloud that was away for minutes is reached again soon
// after it is back.
TEST_F(SessionLoopTest, BootstrapBacksOffOneToThirtySecondsAndTenOnceAMinuteHasPassed) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  cloud_->inject_fault(Endpoint::RunnerSessionOpen, Fault::server_error(500), 8);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  EXPECT_THAT(field_of("bootstrap failed; retrying", "backoff_secs"),
              ::testing::ElementsAre("1", "2", "4", "8", "16", "30", "10", "10"));
  EXPECT_THAT(field_of("bootstrap failed; retrying", "consecutive_failures"),
              ::testing::ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  disconnect();
}

// After an eviction the runner is idle again as soon as the new session is
// open, not once a poll of it returns: here the cloud holds every poll far
// longer than the test waits.
TEST_F(SessionLoopTest, ARunnerIsIdleOnceTheSessionAfterAnEvictionIsOpen) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  cloud_->set_poll_hold(120s);
  const std::size_t opened = cloud_->runner(creds_.runner_id)->sessions_opened;
  cloud_->evict_session(creds_.runner_id);
  ASSERT_TRUE(
      wait_for([&] { return cloud_->runner(creds_.runner_id)->sessions_opened == opened + 1; }));
  EXPECT_TRUE(wait_for([&] {
    return hooks_->status_changes() ==
           std::vector<RunnerStatus>{RunnerStatus::Reconnecting, RunnerStatus::Idle};
  }));
  cloud_->set_poll_hold(100ms);
  disconnect();
}

// Polls that fail for longer than one poll hold (the welcome's interval,
// 25 s here) make the runner say it is not connected; the first poll that
// goes through again says it is.
TEST_F(SessionLoopTest, PollsFailingLongerThanAPollHoldMakeTheRunnerDisconnected) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  cloud_->set_fault(Endpoint::RunnerPoll, Fault::server_error(503));
  ASSERT_TRUE(wait_for([&] { return hooks_->connected_changes() == std::vector<bool>{false}; }));
  cloud_->clear_faults();
  EXPECT_TRUE(wait_for([&] {
    return hooks_->connected_changes() == std::vector<bool>{false, true};
  }));
  disconnect();
}

// A refresh the cloud accepts while the poll loop backs off (the cloud is
// back) ends the wait: the clock here never moves, so only the refresh can.
TEST_F(SessionLoopTest, ARefreshTheCloudAcceptsEndsThePollsBackOff) {
  async::ManualClock clock;
  async::ScopedClock use(clock);
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::server_error(503));
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  ASSERT_TRUE(wait_for([&] { return sink_.contains("recoverable transport error"); }));
  cloud_->push_server_message(creds_.runner_id, {{"type", "config_push"}});
  auto refreshed = run(refresh_access_token_single_flight(transport_));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_TRUE(wait_for([&] { return consumed_->size() >= 2; })) << "the loop is still backing off";
  disconnect();
}

// A runner_disconnect (a pause of the link) or the daemon's disconnect that is
// asked once, while the loop sleeps out a back-off, ends that wait: the clock
// here never moves, so only the request can end it.
TEST_F(SessionLoopTest, AnEndAskedOnceDuringABackOffIsHeard) {
  struct Case {
    const char* what;
    Endpoint failing;
    Fault fault;
    const char* backing_off;  // logged just before the back-off
    bool pause;               // runner_disconnect, or the daemon's disconnect
  };
  const Case cases[] = {
      {"pause while the open backs off", Endpoint::RunnerSessionOpen, Fault::server_error(500),
       "bootstrap failed; retrying", true},
      {"disconnect while the open backs off", Endpoint::RunnerSessionOpen, Fault::server_error(500),
       "bootstrap failed; retrying", false},
      {"pause while an eviction backs off", Endpoint::RunnerPoll, Fault::evicted("replaced"),
       "session evicted", true},
      {"disconnect while an eviction backs off", Endpoint::RunnerPoll, Fault::evicted("replaced"),
       "session evicted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    async::ManualClock clock;
    async::ScopedClock use(clock);
    cloud_->set_fault(c.failing, c.fault);
    start();
    ASSERT_TRUE(wait_for([&] { return sink_.contains(c.backing_off); }));
    (c.pause ? pause_ : disconnect_).notify_waiters();
    if (c.pause) {
      // The loop reports itself disconnected, then logs why.
      EXPECT_TRUE(wait_for(
          [&] { return sink_.contains("session closed on request; waiting for a reconnect"); }));
      EXPECT_EQ(hooks_->disconnected, 1);
      EXPECT_FALSE(loop_.is_finished()) << "a pause keeps the runner";
    } else {
      EXPECT_TRUE(wait_for([&] { return loop_.is_finished(); }));
    }
    disconnect();
    cloud_->clear_faults(c.failing);
    loop_ = {};
    consumer_ = {};
    sink_.clear();
    hooks_->disconnected = 0;
  }
}

TEST_F(SessionLoopTest, RecoverablePollErrorsBackOffAndSucceedingPollResets) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  const auto t0 = clock.now();
  cloud_->inject_fault(Endpoint::RunnerPoll, Fault::server_error(503), 3);
  ASSERT_TRUE(wait_for([&] { return cloud_->request_count(Endpoint::RunnerPoll) >= 5; }));
  // Read before the end, whose last poll and close have bounds of their own.
  const auto elapsed = clock.now() - t0;
  disconnect();
  EXPECT_EQ(field_of("recoverable transport error", "runner").size(), 3u);
  // Three back-offs, then the poll that succeeds is answered at once with
  // nothing, so the next one waits out the one-second spacing.
  EXPECT_EQ(elapsed, std::chrono::seconds(1 + 2 + 4) + kMinEmptyPollSpacing);
  // The runner shows reconnecting once, however many polls fail in a row, and
  // idle again once a poll succeeds (whether that poll has ended by now
  // depends on where the first poll stood when the faults began).
  const std::vector<RunnerStatus> changes = hooks_->status_changes();
  const std::vector<RunnerStatus> failing = {RunnerStatus::Reconnecting};
  const std::vector<RunnerStatus> recovered = {RunnerStatus::Reconnecting, RunnerStatus::Idle};
  EXPECT_TRUE(changes == failing || changes == recovered) << changes.size();
}

// A token that still looks valid here (an hour left) but that the cloud no
// longer takes: one refresh, then the next poll carries the new token, instead
// of 401 after 401 until the local expiry passes.
TEST_F(SessionLoopTest, APollRefusedForItsTokenRefreshesOnceBeforeTheNextTry) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  const std::size_t refreshes = cloud_->runner(creds_.runner_id)->refreshes;
  cloud_->expire_access_tokens(creds_.runner_id);
  const nlohmann::json ping = {{"type", "config_push"}};
  // The poll held now was let in before; the one after it is refused.
  cloud_->push_server_message(creds_.runner_id, ping);
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 2; }));
  auto refused = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud_->requests(Endpoint::RunnerPoll)) n += r.status == 401;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return refused() >= 1; }));
  cloud_->push_server_message(creds_.runner_id, ping);
  EXPECT_TRUE(wait_for([&] { return consumed_->size() >= 3; })) << "the runner went deaf";
  disconnect();
  EXPECT_EQ(refused(), 1u);
  EXPECT_EQ(cloud_->runner(creds_.runner_id)->refreshes, refreshes + 1);
}

// The cloud refuses the token of a poll, with the code of an expired token or
// with one this client has no name for (a cloud restarted without its tokens:
// invalid_access_token). One refresh, a new session, and the next poll goes
// out at once: the clock never moves, so a back-off would hold the loop.
TEST_F(SessionLoopTest, APollRefusedForItsTokenRefreshesReopensAndPollsAtOnce) {
  struct Case {
    const char* what;
    std::function<void(FakeCloud&, const std::string&)> refuse;
  };
  const Case cases[] = {
      {"expired", [](FakeCloud& c, const std::string& id) { c.expire_access_tokens(id); }},
      {"forgotten", [](FakeCloud& c, const std::string& id) { c.forget_access_tokens(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    consumed_ = std::make_shared<Consumed>();
    creds_ = cloud_->add_runner();
    transport_ = transport();
    async::ManualClock clock;
    async::ScopedClock use(clock);
    // Every poll is held until a frame comes, so none ends empty meanwhile.
    cloud_->set_poll_hold(30s);
    start();
    ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
    const auto before = *cloud_->runner(creds_.runner_id);
    c.refuse(*cloud_, creds_.runner_id);
    const nlohmann::json ping = {{"type", "config_push"}};
    // The poll held now was let in before; the one after it is refused.
    cloud_->push_server_message(creds_.runner_id, ping);
    ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 2; }));
    ASSERT_TRUE(wait_for([&] {
      return cloud_->runner(creds_.runner_id)->sessions_opened == before.sessions_opened + 1;
    }));
    cloud_->push_server_message(creds_.runner_id, ping);
    EXPECT_TRUE(wait_for([&] { return consumed_->size() >= 3; })) << "the loop is backing off";
    const auto after = *cloud_->runner(creds_.runner_id);
    EXPECT_EQ(after.refreshes, before.refreshes + 1);
    cloud_->set_poll_hold(100ms);
    disconnect();
    loop_ = {};
    consumer_ = {};
  }
}

TEST_F(SessionLoopTest, AnOpenRefusedForItsTokenRefreshesBeforeTheNextTry) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  async::ScopedClock use(clock);
  cloud_->inject_fault(Endpoint::RunnerSessionOpen, Fault::auth(AuthCode::AccessTokenExpired));
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  disconnect();
  auto opens = cloud_->requests(Endpoint::RunnerSessionOpen);
  ASSERT_EQ(opens.size(), 2u);
  // The bootstrap's refresh, then the one the refusal asked for.
  EXPECT_EQ(cloud_->runner(creds_.runner_id)->refreshes, 2u);
  EXPECT_NE(opens[0].header("Authorization"), opens[1].header("Authorization"));
}

TEST_F(SessionLoopTest, FatalBootstrapErrorEndsTheLoopWithoutRetry) {
  cloud_->set_fault(Endpoint::RunnerSessionOpen, Fault::auth(AuthCode::RunnerRevoked));
  start();
  ASSERT_TRUE(wait_for([&] { return loop_.is_finished(); }));
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerSessionOpen), 1u);
  EXPECT_TRUE(sink_.contains("fatal error during bootstrap: auth: runner_revoked"));
  EXPECT_TRUE(sink_.contains("http loop exited: auth: runner_revoked"));
  EXPECT_EQ(hooks_->disconnected, 1);
  EXPECT_EQ(hooks_->shutdowns, 0);
}

TEST_F(SessionLoopTest, DisconnectDuringBootstrapEndsWithNetworkError) {
  cloud_->set_fault(Endpoint::RunnerSessionOpen, Fault::delay_by(2000ms));
  start();
  ASSERT_TRUE(cloud_->wait_for_requests(Endpoint::RunnerSessionOpen, 1, 10s));
  disconnect();
  EXPECT_TRUE(sink_.contains("http loop exited: network: shutdown during bootstrap"));
  EXPECT_EQ(hooks_->disconnected, 1);
}

TEST_F(SessionLoopTest, ClosedMailboxAtWelcomeShutsTheDaemonDownUnlessTornDown) {
  start(/*close_mailbox=*/true);
  ASSERT_TRUE(wait_for([&] { return loop_.is_finished(); }));
  EXPECT_EQ(hooks_->shutdowns, 1);
  EXPECT_TRUE(sink_.contains("http loop hit a local invariant failure; requesting daemon restart"));

  sink_.clear();
  teardown_ = std::make_shared<std::atomic<bool>>(true);
  hooks_ = std::make_shared<TestHooks>();
  start(/*close_mailbox=*/true);
  ASSERT_TRUE(wait_for([&] { return loop_.is_finished(); }));
  EXPECT_EQ(hooks_->shutdowns, 0);
  EXPECT_TRUE(sink_.contains(
      "INFO korvel::cloud::http: http loop exited after runner teardown: local teardown: runner "
      "mailbox closed after teardown: channel closed"));
}

TEST_F(SessionLoopTest, WelcomeIntervalIsCappedAtFiftyFive) {
  OpenReplyExtras extras;
  extras.welcome = nlohmann::json{{"long_poll_interval_secs", 120}};
  cloud_->set_next_open_extras(creds_.runner_id, extras);
  start();
  ASSERT_TRUE(wait_for([&] { return consumed_->size() >= 1; }));
  const auto entries = consumed_->copy();
  const auto* welcome = entries[0].message.get_if<ServerMsg::Welcome>();
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->heartbeat_interval_secs, 55u);
  EXPECT_EQ(welcome->protocol_version, 4u);
  disconnect();
}

TEST(SessionErrorClassTest, KindsFallIntoTheirClasses) {
  using K = TransportError::Kind;
  using C = SessionErrorClass;
  EXPECT_EQ(classify_session_error(TransportError::of(K::RunnerRevoked)), C::Fatal);
  EXPECT_EQ(classify_session_error(TransportError::of(K::InvalidRefreshToken)), C::Fatal);
  EXPECT_EQ(classify_session_error(TransportError::local("x")), C::Fatal);
  EXPECT_EQ(classify_session_error(TransportError::local_teardown("x")), C::Fatal);
  EXPECT_EQ(classify_session_error(TransportError::session_evicted("x")), C::Eviction);
  EXPECT_EQ(classify_session_error(TransportError::of(K::AccessTokenExpired)), C::Recoverable);
  EXPECT_EQ(classify_session_error(TransportError::server(404, "")), C::Recoverable);
  EXPECT_EQ(classify_session_error(TransportError::of(K::ConcurrentPoll)), C::Other);
  EXPECT_EQ(classify_session_error(TransportError::protocol("x")), C::Other);
  EXPECT_EQ(eviction_backoff(1), 2s);
  EXPECT_EQ(eviction_backoff(4), 16s);
  EXPECT_EQ(eviction_backoff(5), 30s);
  EXPECT_EQ(eviction_backoff(4'000'000'000u), 30s);
}

}  // namespace session_loop_test
}  // namespace korvel::cloud
