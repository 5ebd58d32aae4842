#include "run/approval_router.h"

#include <gtest/gtest.h>

#include "run/run_test_support.h"

namespace korvel::run {
namespace {

using ipc::ApprovalDecision;
using ipc::ApprovalSource;
using test::run_on;

ipc::ApprovalRecord record(std::string id, util::Uuid run_id) {
  ipc::ApprovalRecord r;
  r.approval_id = std::move(id);
  r.run_id = run_id;
  r.kind = ipc::ApprovalKind::CommandExecution;
  r.payload = {{"command", "make"}};
  r.requested_at = util::Timestamp::from_unix(1'700'000'000);
  r.expires_at = deadline_from_now(r.requested_at);
  r.status = ipc::ApprovalPending{};
  return r;
}

const ipc::ApprovalResolved* resolved(const ipc::ApprovalRecord& r) {
  return std::get_if<ipc::ApprovalResolved>(&r.status);
}

class ApprovalRouterTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  util::FakeClock clock;
  ApprovalRouter router{clock};
  util::Uuid run_a = util::Uuid::new_v4();
  util::Uuid run_b = util::Uuid::new_v4();
};

TEST_F(ApprovalRouterTest, EarlyDecisionResolvesTheLaterRegistrationOfItsOwnRunOnly) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto none = co_await router.resolve_approval(run_a, "0", ApprovalDecision::Decline,
                                                 ApprovalSource::Cloud);
    EXPECT_FALSE(none.has_value());
    auto rx = router.subscribe_approval_events();
    // Run B's agent numbers its requests from 0 too: run A's decision is not its answer.
    auto rec1 = record("0", run_b);
    co_await router.register_pending_approval(run_b, std::move(rec1));
    auto first = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalPending>(first.value().status));
    auto rec2 = record("0", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec2));
    auto second = co_await rx.recv();
    const auto* res = resolved(second.value());
    EXPECT_NE(res, nullptr);
    if (res) {
      EXPECT_EQ(res->decision, ApprovalDecision::Decline);
      EXPECT_EQ(res->source, ApprovalSource::Cloud);
    }
    auto pending = co_await router.list_pending_approvals();
    EXPECT_EQ(pending.size(), 1u);
    if (!pending.empty()) {
      EXPECT_EQ(pending[0].run_id, run_b);
    }
  }());
}

TEST_F(ApprovalRouterTest, EarlyDecisionsExpireWithTheApprovalWindow) {
  run_on(rt, [&]() -> async::awaitable<void> {
    (void)co_await router.resolve_approval(run_a, "1", ApprovalDecision::Accept,
                                           ApprovalSource::Cloud);
    clock.advance(kApprovalWindow + std::chrono::seconds(1));
    auto rx = router.subscribe_approval_events();
    auto rec3 = record("1", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec3));
    auto got = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalPending>(got.value().status));
  }());
}

TEST_F(ApprovalRouterTest, EarlyDecisionsAreBoundedOldestDroppedFirst) {
  run_on(rt, [&]() -> async::awaitable<void> {
    for (std::size_t i = 0; i <= kMaxEarlyDecisions; ++i) {
      std::string id = std::to_string(i);
      (void)co_await router.resolve_approval(run_a, id, ApprovalDecision::Accept,
                                             ApprovalSource::Cloud);
      clock.advance(std::chrono::milliseconds(1));
    }
    auto rx = router.subscribe_approval_events();
    auto rec4 = record("0", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec4));
    auto oldest = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalPending>(oldest.value().status));
    auto rec5 = record("1", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec5));
    auto kept = co_await rx.recv();
    EXPECT_NE(resolved(kept.value()), nullptr);
  }());
}

TEST_F(ApprovalRouterTest, ResolvingTwiceAndTheStopWord) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto rec6 = record("7", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec6));
    auto first = co_await router.resolve_approval(run_a, "7", ApprovalDecision::AcceptForSession,
                                                  ApprovalSource::Cloud);
    EXPECT_TRUE(first.has_value());
    auto second = co_await router.resolve_approval(run_a, "7", ApprovalDecision::Decline,
                                                   ApprovalSource::Cloud);
    EXPECT_FALSE(second.has_value());

    // A local client names a listed approval; nothing is kept for later.
    auto stop = co_await router.resolve_local_decision(kStopApprovalId, ApprovalDecision::Decline);
    EXPECT_FALSE(stop.has_value());
    auto stop_scoped = co_await router.resolve_approval(
        run_a, kStopApprovalId, ApprovalDecision::Decline, ApprovalSource::Cloud);
    EXPECT_FALSE(stop_scoped.has_value());
    auto unknown = co_await router.resolve_local_decision("9", ApprovalDecision::Accept);
    EXPECT_FALSE(unknown.has_value());
    auto rx = router.subscribe_approval_events();
    auto rec7 = record(std::string(kStopApprovalId), run_a);
    co_await router.register_pending_approval(run_a, std::move(rec7));
    auto rec8 = record("9", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec8));
    auto a = co_await rx.recv();
    auto b = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalPending>(a.value().status));
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalPending>(b.value().status));
  }());
}

TEST_F(ApprovalRouterTest, LocalDecisionResolvesAPendingApprovalOfAnyRun) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto rec9 = record("3", run_b);
    co_await router.register_pending_approval(run_b, std::move(rec9));
    clock.advance(std::chrono::seconds(1));
    auto rec10 = record("3", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec10));
    auto got = co_await router.resolve_local_decision("3", ApprovalDecision::Accept);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->run_id, run_b);  // the oldest request
      EXPECT_EQ(resolved(*got)->source, ApprovalSource::Local);
    }
    EXPECT_EQ((co_await router.list_pending_approvals()).size(), 1u);
  }());
}

TEST_F(ApprovalRouterTest, CloudDecisionNamesTheApprovalByItsWireId) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto rec11 = record("abc", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec11));
    util::Uuid wire = approval_wire_id("abc");
    auto wrong_run = co_await router.resolve_cloud_decision(run_b, wire, ApprovalDecision::Accept);
    EXPECT_FALSE(wrong_run.has_value());
    auto got = co_await router.resolve_cloud_decision(run_a, wire, ApprovalDecision::Decline);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->approval_id, "abc");
    }

    // Before the registration: kept early under the wire id.
    util::Uuid early = approval_wire_id("def");
    (void)co_await router.resolve_cloud_decision(run_a, early, ApprovalDecision::Accept);
    auto rx = router.subscribe_approval_events();
    auto rec12 = record("def", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec12));
    auto rec = co_await rx.recv();
    EXPECT_NE(resolved(rec.value()), nullptr);
  }());
}

TEST_F(ApprovalRouterTest, ExpiryPublishesExpiredAndLeavesNothingPending) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto rec13 = record("5", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec13));
    auto rx = router.subscribe_approval_events();
    auto expired = co_await router.expire_approval(run_a, "5");
    EXPECT_TRUE(expired.has_value());
    auto rec = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<ipc::ApprovalExpired>(rec.value().status));
    EXPECT_TRUE((co_await router.list_pending_approvals()).empty());
    auto late = co_await router.resolve_local_decision("5", ApprovalDecision::Accept);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST_F(ApprovalRouterTest, ReRegistrationReplacesAndLateSubscribersMissEarlierRecords) {
  run_on(rt, [&]() -> async::awaitable<void> {
    auto rec14 = record("2", run_a);
    co_await router.register_pending_approval(run_a, std::move(rec14));
    auto late = router.subscribe_approval_events();
    auto again = record("2", run_a);
    again.reason = "second";
    co_await router.register_pending_approval(run_a, again);
    auto pending = co_await router.list_pending_approvals();
    EXPECT_EQ(pending.size(), 1u);
    if (!pending.empty()) {
      EXPECT_EQ(pending[0].reason, std::optional<std::string>("second"));
    }
    auto first_seen = co_await late.recv();
    EXPECT_EQ(first_seen.value().reason, std::optional<std::string>("second"));
  }());
}

TEST(ApprovalWireId, UuidFormsAndNames) {
  util::Uuid u = util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  EXPECT_EQ(approval_wire_id("{67e55044-10b1-426f-9247-bb680e5fe0c8}"), u);
  EXPECT_EQ(approval_wire_id("67e5504410b1426f9247bb680e5fe0c8"), u);
  EXPECT_EQ(approval_wire_id("abc"), util::Uuid::new_v5(util::Uuid::namespace_oid(), "abc"));
  EXPECT_EQ(approval_wire_id("abc").version(), 5);
}

TEST(ApprovalDeadline, CarriesIntoTheNextMonthKeepingNanoseconds) {
  // 2024-01-31T23:55:00.123456789Z + 10 minutes.
  auto t = util::parse_rfc3339("2024-01-31T23:55:00.123456789Z").value();
  EXPECT_EQ(util::format_rfc3339(deadline_from_now(t)), "2024-02-01T00:05:00.123456789Z");
}

}  // namespace
}  // namespace korvel::run
