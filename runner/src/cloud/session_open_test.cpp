// Session open and close against the fake cloud.
#include "cloud/session_open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/session_test_support.h"

namespace korvel::cloud {
namespace session_open_test {

using namespace session_test;

// Adds nothing to the fixture; the name of its own groups these tests.
class SessionOpenTest : public TransportTest {};

TEST_F(SessionOpenTest, OpenSendsTheHelloWithNullsAndRecordsTheSession) {
  auto t = transport();
  // Set beforehand, so the check below proves that the open cleared the flag and did not merely
  // find it false.
  t->queued_endpoint_missing = true;
  auto open = run(open_runner_session(t, hello()));
  ASSERT_TRUE(open.ok()) << open.error().to_string();
  auto reqs = cloud_->requests(Endpoint::RunnerSessionOpen);
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as raw text, which pins the member order and the explicit nulls as well as the
  // values. The status is the default of RunnerHello.
  EXPECT_EQ(reqs[0].body,
            R"({"version":"0.1.23-rc.7","os":"linux","arch":"x86_64","status":"idle",)"
            R"("in_flight_run":null,"project_slug":null,"host_label":"devbox","working_dir":"",)"
            R"("agent_versions":{"codex":"1.0"}})");
  EXPECT_EQ(reqs[0].header("X-Runner-Id"), creds_.runner_id);
  EXPECT_EQ(reqs[0].header("X-Runner-Protocol-Version"), "4");
  EXPECT_FALSE(t->queued_endpoint_missing);
  // run() has returned, so the coroutine has released the state and try_lock gets it without
  // waiting.
  auto g = t->state.try_lock();
  ASSERT_TRUE((*g)->current_session);
  EXPECT_EQ((*g)->current_session->session_id, open->session_id);
}

TEST_F(SessionOpenTest, OpenFailuresAreClassified) {
  auto t = transport();
  // Longer than the 256 characters kept as the reason, so the evicted case shows the cut: 300 go
  // in, 256 come out.
  const std::string long_body(300, 'x');
  struct Case {
    const char* name;
    Fault fault;
    std::string want;
  };
  // A wanted text that ends in a space is only a prefix, because the decoder's own wording follows
  // it; the others are the complete message.
  std::vector<Case> cases = {
      {"evicted", Fault::respond(409, long_body), "session_evicted: " + std::string(256, 'x')},
      {"no welcome",
       Fault::respond(200, R"({"session_id":"6f1c2a0e-8a3b-4a55-9a0e-1f2e3d4c5b6a"})"),
       "protocol: session body: "},
      // The cloud opened the session, but its reply stopped part-way: a body
      // that cannot be read, as one that does not parse.
      {"cut body", Fault::truncate_body(), "protocol: session body: transfer closed with "},
      {"rate limited", Fault::rate_limited(), "rate_limited"},
      {"revoked", Fault::auth(AuthCode::RunnerRevoked), "auth: runner_revoked"},
      {"server", Fault::respond(500, std::string(1000, 'y')),
       "server: HTTP 500: " + std::string(256, 'y')},
  };
  // The cases share one transport, so the check after the loop covers them together: none of the
  // failures may leave a session behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->inject_fault(Endpoint::RunnerSessionOpen, c.fault);
    auto r = run(open_runner_session(t, hello()));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.want));
    // Without the exact comparison, a reason of 257 or more characters would still pass the prefix
    // check above.
    if (c.want.back() != ' ') {
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
  auto g = t->state.try_lock();
  EXPECT_FALSE((*g)->current_session);
}

TEST_F(SessionOpenTest, SecondOpenReplacesTheSession) {
  auto t = transport();
  auto first = run(open_runner_session(t, hello()));
  ASSERT_TRUE(first.ok());
  // Raised again between the opens, to show that replacing a session clears the flag just as a
  // first open does.
  t->queued_endpoint_missing = true;
  auto second = run(open_runner_session(t, hello()));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_FALSE(t->queued_endpoint_missing);
  auto g = t->state.try_lock();
  EXPECT_EQ((*g)->current_session->session_id, second->session_id);
}

TEST_F(SessionOpenTest, CloseSendsOneDeleteAndForgetsTheSessionWhateverTheAnswer) {
  auto t = transport();
  run(close_runner_session(t));  // no session: nothing sent
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerSessionClose), 0u);

  auto open = run(open_runner_session(t, hello()));
  ASSERT_TRUE(open.ok());
  // The DELETE is answered with a 500, yet the session must be forgotten and the request count
  // must stay at one.
  cloud_->inject_fault(Endpoint::RunnerSessionClose, Fault::server_error(500));
  run(close_runner_session(t));
  auto reqs = cloud_->requests(Endpoint::RunnerSessionClose);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/api/v1/runner/runners/" + creds_.runner_id + "/sessions/" +
                              open->session_id.to_string() + "/");
  EXPECT_TRUE(reqs[0].body.empty());
  auto g = t->state.try_lock();
  EXPECT_FALSE((*g)->current_session);
}

TEST_F(SessionOpenTest, CloseWithoutATokenSendsNothingAndKeepsTheSession) {
  auto t = transport();
  ASSERT_TRUE(run(open_runner_session(t, hello())).ok());
  {
    // With the cached access token dropped, the close has to ask for a refresh, which the fault
    // below refuses.
    auto g = t->state.try_lock();
    (*g)->access.reset();
  }
  cloud_->inject_fault(Endpoint::RunnerRefresh, Fault::auth(AuthCode::RunnerRevoked));
  run(close_runner_session(t));
  EXPECT_EQ(cloud_->request_count(Endpoint::RunnerSessionClose), 0u);
  auto g = t->state.try_lock();
  // The early return for a missing token comes before the reset, so the record survives.
  EXPECT_TRUE((*g)->current_session);
}

}  // namespace session_open_test
}  // namespace korvel::cloud
