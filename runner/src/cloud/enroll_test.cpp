/*
 * Exercises enrollment end to end: a CloudClient posts a token to the fixture's cloud, and the
 * tests look both at the TransportResult that comes back and at the requests the cloud recorded.
 * Failures are set up by injecting a fault on the Enroll endpoint before the call, which is how
 * error statuses, malformed bodies, dropped connections and delays are reached. The cases follow
 * the stages of the exchange, from the request's bytes through status and body to a missing
 * response and a URL refused before sending.
 */
#include "cloud/enroll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/rest_test_support.h"

namespace korvel::cloud {
namespace {
namespace enroll_t {

using ::korvel::testing::AuthCode;
using ::korvel::testing::Endpoint;
using ::korvel::testing::Fault;
using K = TransportError::Kind;
using namespace std::chrono_literals;

// A reply with every required member and none of the optional ones.
std::string reply_without(const std::string& left_out = "", const std::string& extra = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"runner_id", R"("67e55044-10b1-426f-9247-bb680e5fe0c8")"},
      {"runner_name", R"("laptop")"},
      {"refresh_token", R"("rt")"},
      {"access_token", R"("at")"},
      {"access_token_expires_at", R"("2030-01-01T00:00:00Z")"},
      {"refresh_token_generation", "1"},
      {"workspace_slug", R"("acme")"},
      {"long_poll_interval_secs", "25"},
      {"protocol_version", "4"},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (name == left_out) continue;
    // Until a member is written only the brace is there (size 1), so the commas come out right
    // even when the first member is the one left out.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  // extra goes in as raw text and must bring its own leading comma. Leaving a member out and
  // passing it again in extra swaps its value: runner_id is skipped in the loop and comes back
  // last as "67e55044". Passed without leaving it out, the member appears twice.
  out += extra + "}";
  return out;
}

class EnrollTest : public rest_test::CloudFixture {
 protected:
  CloudClient client(std::string url = "", std::chrono::milliseconds timeout = 60s) {
    auto c = new_cloud_client(rt.get_executor(), url.empty() ? cloud.base_url() : url, timeout);
    // EXPECT, since a fatal ASSERT returns without a value and this function has to return a
    // client.
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  TransportResult<EnrollResponse> enroll(const CloudClient& c, std::string token,
                                         std::string label = "host") {
    return run(enroll_runner(c, std::move(token), std::move(label)));
  }
};

TEST_F(EnrollTest, SendsTheTokenAndLabelOnly) {
  ::korvel::testing::RunnerSpec descr;
  descr.name = "laptop";
  descr.workspace_slug = "acme";
  descr.project_identifier = "ENG";
  const std::string token = cloud.add_enrollment_token(descr);
  // enroll_runner joins base_url and a path that starts with a slash, so the exact path expected
  // below holds only if the extra slashes are gone from base_url by then.
  auto c = client(cloud.base_url() + "//");
  auto r = enroll(c, token, "");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->runner_name, "laptop");
  EXPECT_EQ(r->workspace_slug, "acme");
  EXPECT_EQ(r->project_identifier, "ENG");
  EXPECT_FALSE(r->refresh_token.empty());
  auto view = cloud.runner(r->runner_id.to_string());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->refresh_token, r->refresh_token);

  auto reqs = cloud.requests(Endpoint::Enroll);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/runner/runners/enroll/");
  // Compared as text, not as parsed JSON, so member order and the absence of white space are
  // pinned too, and an empty label is still sent.
  EXPECT_EQ(reqs[0].body, R"({"enrollment_token":")" + token + R"(","host_label":""})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("korvel/") + KORVEL_VERSION);
  EXPECT_EQ(reqs[0].header("X-Api-Key"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);

  // The token is one-time: the cloud's refusal reaches the caller as Server.
  auto again = enroll(c, token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), K::Server);
  EXPECT_EQ(again.error().status(), 400);
  EXPECT_NE(again.error().text().find("enrollment_token_already_used"), std::string::npos);

  auto unknown = enroll(c, "never-issued");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().text().find("invalid_or_expired_enrollment_token"), std::string::npos);
}

TEST_F(EnrollTest, FailureStatuses) {
  const std::string long_body(300, 'x');
  struct Case {
    const char* name;
    Fault fault;
    K kind;
    std::uint16_t status;
    std::string text;
  };
  // The status is kept only for Server; the other kinds expect 0 and no text. The same
  // runner_revoked code means RunnerRevoked with 401 but plain Server with 403, and 429 wins over
  // any body. The 300-byte body comes back as its first 256 bytes, and the stray byte 0xFF becomes
  // U+FFFD, three bytes in UTF-8.
  const std::vector<Case> cases = {
      {"429 whatever the body", Fault::respond(429, "runner_revoked"), K::RateLimited, 0, ""},
      {"401 runner_revoked", Fault::auth(AuthCode::RunnerRevoked), K::RunnerRevoked, 0, ""},
      {"403 runner_revoked is only Server", Fault::respond(403, "runner_revoked"), K::Server, 403,
       "runner_revoked"},
      {"403 runner_id_mismatch", Fault::auth(AuthCode::RunnerIdMismatch), K::RunnerIdMismatch, 0,
       ""},
      {"500 body cut to 256", Fault::respond(500, long_body), K::Server, 500,
       std::string(256, 'x')},
      {"invalid UTF-8 replaced", Fault::respond(502, "a\xff"), K::Server, 502, "a\xEF\xBF\xBD"},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud.inject_fault(Endpoint::Enroll, k.fault);
    auto r = enroll(c, "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().debug_string();
    EXPECT_EQ(r.error().status(), k.status);
    EXPECT_EQ(r.error().text(), k.text);
  }
}

TEST_F(EnrollTest, SuccessBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // White space may surround the object but other text may not follow it. Unknown members pass,
  // while a known one given twice is refused.
  const std::vector<Case> cases = {
      {"optional members absent", reply_without(), true},
      {"white space around", " \t\r\n" + reply_without() + "\n ", true},
      {"unknown members ignored", reply_without("", R"(,"later":{"x":[1]})"), true},
      {"empty", "", false},
      {"white space only", "  \n", false},
      {"trailing text", reply_without() + " x", false},
      {"protocol_version missing", reply_without("protocol_version"), false},
      {"member given twice", reply_without("", R"(,"runner_name":"again")"), false},
      {"runner_id not a UUID", reply_without("runner_id", R"(,"runner_id":"67e55044")"), false},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The injected reply stands in for the cloud's own answer, so "t" need not be an issued token.
    // 201 lies in the accepted range 200-299, which leaves the body alone to decide the result.
    cloud.inject_fault(Endpoint::Enroll, Fault::respond(201, k.body));
    auto r = enroll(c, "t");
    ASSERT_EQ(r.ok(), k.ok) << (r.ok() ? "" : r.error().to_string());
    if (k.ok) {
      EXPECT_EQ(r->pod_slug, "");
      EXPECT_EQ(r->project_identifier, "");
      EXPECT_EQ(r->machine_token, std::nullopt);
      EXPECT_FALSE(r->machine_token_minted);
      EXPECT_EQ(r->protocol_version, 4u);
    } else {
      // Every undecodable body gives this same error, whichever member was at fault.
      EXPECT_EQ(r.error(), TransportError::protocol("enroll body: error decoding response body"));
    }
  }
}

TEST_F(EnrollTest, NoResponse) {
  auto c = client();
  // A refusal leaves a pooled connection; curl would resend on it by itself
  // when it closes without an answer, and a token is spent once.
  ASSERT_FALSE(enroll(c, "t").ok());
  // Forgets the first exchange, so the count of 1 below belongs to the dropped request alone and a
  // resend would show as 2.
  cloud.clear_requests();
  cloud.inject_fault(Endpoint::Enroll, Fault::drop());
  auto dropped = enroll(c, "t");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind(), K::Network) << dropped.error().debug_string();
  EXPECT_EQ(cloud.request_count(Endpoint::Enroll), 1u);

  // The cloud took the token, but its reply is cut off mid-body.
  const std::string token = cloud.add_enrollment_token({});
  // The success status has arrived by the time the body breaks off, so this is a Protocol error
  // about the body, not a Network error.
  cloud.inject_fault(Endpoint::Enroll, Fault::truncate_body());
  auto cut = enroll(c, token);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), K::Protocol) << cut.error().debug_string();
  EXPECT_THAT(cut.error().text(), ::testing::StartsWith("enroll body: transfer closed"));

  // The 200 ms limit runs out long before the 3 s delay ends.
  auto quick = client("", 200ms);
  cloud.inject_fault(Endpoint::Enroll, Fault::delay_by(3s));
  auto slow = enroll(quick, "t");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), K::Timeout) << slow.error().debug_string();

  // Plain http passes the credential check on a loopback host, so the call gets as far as
  // connecting and fails there, not as Local.
  auto closed = client("http://127.0.0.1:1");
  auto refused = enroll(closed, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), K::Connect) << refused.error().debug_string();
}

TEST_F(EnrollTest, TokenGoesOnlyToSafeUrls) {
  // In the second URL "localhost:1" is user info and the host is cloud.example, so a check that
  // looked only at how the URL begins would let it through.
  for (const std::string url : {"http://cloud.example", "http://localhost:1@cloud.example"}) {
    SCOPED_TRACE(url);
    auto c = client(url);
    auto r = enroll(c, "one-time-secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::Local);
    EXPECT_EQ(r.error().text().find("one-time-secret"), std::string::npos);
  }
}

}  // namespace enroll_t
}  // namespace
}  // namespace korvel::cloud
