#include "daemon/ipc_queries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipc_test_router.h"
#include "ipc/response.h"
#include "platform/local_socket.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::daemon {
namespace {

namespace log = util::log;

template <typename T>
T block(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), std::chrono::seconds(120),
                                           async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  return std::move(*r);
}

ipc::RunSummary summary(std::int64_t started, std::string title) {
  ipc::RunSummary s;
  s.run_id = util::Uuid::new_v4();
  s.status = "completed";
  s.started_at = util::Timestamp::from_unix(started);
  s.title = std::move(title);
  return s;
}

async::awaitable<Result<ipc::RunDetail>> collected(async::awaitable<Result<ipc::RunReply>> reply) {
  CO_TRY_ASSIGN(auto r, co_await std::move(reply));
  co_return co_await ipc::collect_run_reply(std::move(r));
}

class IpcQueriesTest : public ::testing::Test {
 protected:
  Result<ipc::RunDetail> collect(async::awaitable<Result<ipc::RunReply>> reply) {
    return block(rt, collected(std::move(reply)));
  }

  async::Runtime rt{2};
  korvel::testing::TempDir dir;

  QueryRunner runner(std::string name, std::vector<ipc::RunSummary> runs) {
    QueryRunner r{name, dir / name, std::make_shared<ipc_test::RouterHandle>()};
    run::RunsIndex index;
    for (auto& s : runs) index.runs[s.run_id] = s;
    EXPECT_TRUE(run::update_runs_index(index, r.data_dir).ok());
    return r;
  }
  static std::string titles(const std::vector<ipc::RunSummary>& runs) {
    std::string out;
    for (const auto& r : runs) out += r.title.value_or("?");
    return out;
  }
};

TEST_F(IpcQueriesTest, RunsOfAllRunnersMergeNewestFirstAndCut) {
  auto a = runner("a", {summary(10, "1"), summary(40, "4"), summary(30, "3")});
  auto b = runner("b", {summary(20, "2"), summary(50, "5")});
  struct Case {
    std::uint64_t limit;
    std::string titles;
  };
  for (const auto& c : std::vector<Case>{{100, "54321"}, {2, "54"}, {0, ""}}) {
    SCOPED_TRACE(c.limit);
    auto runs = block(rt, list_runs({a, b}, false, c.limit));
    ASSERT_TRUE(runs.ok()) << runs.error().full();
    EXPECT_EQ(titles(*runs), c.titles);
  }
}

TEST_F(IpcQueriesTest, AnUnreadableIndexHidesOnlyItsOwnRuns) {
  log::CaptureSink sink;
  auto good = runner("good", {summary(10, "g")});
  auto bad = runner("bad", {});
  korvel::testing::write_file(run::runs_index_path(bad.data_dir), "{not json");

  auto all = block(rt, list_runs({bad, good}, false, 100));
  ASSERT_TRUE(all.ok()) << all.error().full();
  EXPECT_EQ(titles(*all), "g");
  EXPECT_TRUE(sink.contains("skipping the runs of runner bad"));

  EXPECT_FALSE(block(rt, list_runs({bad}, true, 100)).ok());
  // A run that may sit in the unreadable index is not called missing.
  auto get = block(rt, get_run({bad, good}, false, util::Uuid::new_v4()));
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().message(), "run not found");
}

TEST_F(IpcQueriesTest, RunDetailCarriesTheHistoryInFileOrder) {
  log::CaptureSink sink;
  auto s = summary(10, "t");
  auto other = runner("other", {});
  auto holder = runner("holder", {s});
  const auto path = run::run_history_path(holder.data_dir, s.run_id);
  korvel::testing::write_file(
      path,
      run::serialize_history_entry(
          run::history_header(s.run_id, "fix it", std::nullopt, s.started_at)) +
          "\r\n\n   \nnot json\n"
          R"({"kind":"lifecycle","ts":"2026-01-01T00:00:00Z","state":"started","detail":null,"extra":1})"
          "\n");
  auto got = collect(get_run({other, holder}, false, s.run_id));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->summary, s);
  ASSERT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->events[0]["kind"], "header");
  EXPECT_EQ(got->events[1]["kind"], "lifecycle");
  EXPECT_FALSE(got->events[1].contains("extra"));

  std::filesystem::remove(path);
  auto bare = collect(get_run({holder}, true, s.run_id));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->events.empty());

  auto missing = collect(get_run({other, holder}, false, util::Uuid::new_v4()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "run not found");
}

TEST_F(IpcQueriesTest, ARunDetailReplyStaysWithinOneLine) {
  auto s = summary(10, "big");
  auto holder = runner("holder", {s});
  std::string text;
  const std::string params(64 * 1024, 'p');
  while (text.size() < platform::kDefaultMaxLine + (1 << 20)) {
    text += R"({"kind":"codex_event","ts":"2026-01-01T00:00:00Z","method":"m","params":")" +
            params + "\"}\n";
  }
  korvel::testing::write_file(run::run_history_path(holder.data_dir, s.run_id), text);
  auto got = collect(get_run({holder}, true, s.run_id));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_FALSE(got->events.empty());
  EXPECT_TRUE(got->truncated);
  ipc::Response reply = ipc::response::Run{*got};
  EXPECT_LE(ipc::serialize_response(reply).size(), platform::kDefaultMaxLine);
}

// At most four history reads run at once, daemon-wide. A reply holds its
// read from its start until its events are written or the reply is dropped;
// a fifth waits for one of them and then goes ahead.
TEST_F(IpcQueriesTest, AtMostFourHistoryReadsRunAtOnce) {
  std::vector<ipc::RunSummary> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(summary(10 + i, std::to_string(i)));
  auto holder = runner("holder", runs);
  for (const auto& s : runs) {
    korvel::testing::write_file(run::run_history_path(holder.data_dir, s.run_id),
                                run::serialize_history_entry(run::history_header(
                                    s.run_id, "p", std::nullopt, s.started_at)) +
                                    "\n");
  }
  auto begin = [&](const ipc::RunSummary& s) {
    auto reply = block(rt, get_run({holder}, true, s.run_id));
    EXPECT_TRUE(reply.ok()) << reply.error().full();
    return std::move(reply).value();
  };
  std::vector<ipc::RunReply> held;
  for (int i = 0; i < 4; ++i) held.push_back(begin(runs[i]));

  std::atomic<bool> fifth_done{false};
  auto fifth_body = [](std::vector<QueryRunner> candidates, util::Uuid id,
                       std::atomic<bool>* done) -> async::awaitable<Result<ipc::RunDetail>> {
    auto reply = get_run(std::move(candidates), true, id);
    auto detail = co_await collected(std::move(reply));
    *done = true;
    co_return detail;
  };
  auto fifth = rt.spawn(fifth_body({holder}, runs[4].run_id, &fifth_done));
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(fifth_done) << "a fifth history read ran beside four";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One reply written to its end lets the fifth go.
  auto first = block(rt, ipc::collect_run_reply(std::move(held.front())));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->events.size(), 1u);
  held.erase(held.begin());
  auto joined = block(rt, fifth.join());
  ASSERT_TRUE(joined);
  const Result<ipc::RunDetail>& got = *joined;
  ASSERT_TRUE(got.ok()) << got.error().full();
  ASSERT_EQ(got->events.size(), 1u);
  EXPECT_EQ(got->events[0]["run_id"], runs[4].run_id.to_string());

  // Replies dropped unwritten (their client went away) give their reads back:
  // four can start again.
  held.clear();
  for (int i = 0; i < 4; ++i) held.push_back(begin(runs[i]));
}

TEST_F(IpcQueriesTest, ApprovalsAreListedAndDecidedOnce) {
  auto a = runner("a", {});
  auto b = runner("b", {});
  ipc::ApprovalRecord rec;
  rec.approval_id = "appr-1";
  rec.run_id = util::Uuid::new_v4();
  rec.requested_at = util::Timestamp::from_unix(1'700'000'000);
  rec.status = ipc::ApprovalPending{};
  struct Seen {
    std::size_t listed = 0;
    Status first;
    Status again;
    Status unknown;
    std::size_t after = 0;
    std::size_t none = 0;
  };
  auto body = [&]() -> async::awaitable<Seen> {
    Seen seen;
    const std::vector<QueryRunner> both = {a, b};
    const std::string id = "appr-1";
    co_await b.router->register_pending_approval(rec.run_id, rec);
    seen.listed = (co_await list_approvals(both)).size();
    seen.first = co_await decide_approval(both, id, ipc::ApprovalDecision::Decline);
    seen.again = co_await decide_approval(both, id, ipc::ApprovalDecision::Accept);
    seen.unknown = co_await decide_approval(both, "appr-2", ipc::ApprovalDecision::Accept);
    seen.after = (co_await list_approvals(both)).size();
    const std::vector<QueryRunner> none;
    seen.none = (co_await list_approvals(none)).size();
    co_return seen;
  };
  Seen seen = block(rt, body());
  EXPECT_EQ(seen.listed, 1u);
  EXPECT_TRUE(seen.first.ok());
  ASSERT_FALSE(seen.again.ok());
  // The second answer comes from another client that did not see the first.
  EXPECT_EQ(seen.again.error().message(), "already answered elsewhere: declined");
  ASSERT_FALSE(seen.unknown.ok());
  EXPECT_EQ(seen.unknown.error().message(), "approval not found or already resolved");
  EXPECT_EQ(seen.after, 0u);
  EXPECT_EQ(seen.none, 0u);
}

}  // namespace
}  // namespace korvel::daemon
