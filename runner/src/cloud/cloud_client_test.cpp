// The shared client's base URL rule, request failure classification and the
// credential URL check, over real connections where it matters.
#include "cloud/cloud_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/session_test_support.h"

namespace korvel::cloud {
namespace cloud_client_test {

using namespace session_test;

// Only slashes at the very end go: the one inside "/x?q=1" stays, and a text made of slashes alone
// shrinks to empty without reading past its start.
TEST(TrimBaseUrlTest, DropsEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(trim_base_url("https://c.example/"), "https://c.example");
  EXPECT_EQ(trim_base_url("https://c.example///"), "https://c.example");
  EXPECT_EQ(trim_base_url("https://c.example/x?q=1"), "https://c.example/x?q=1");
  EXPECT_EQ(trim_base_url("///"), "");
  // The bytes C3 A9 are one two-byte character, which must survive whole once the slash after it
  // is removed.
  EXPECT_EQ(trim_base_url("https://c.example/\xC3\xA9/"), "https://c.example/\xC3\xA9");
}

TEST(RequireCredentialUrlTest, HttpsOrLoopbackOnly) {
  for (const char* ok : {"https://cloud.example/api/v1/", "http://127.0.0.1:8080/x",
                         "http://localhost/x", "http://[::1]:9/x"}) {
    EXPECT_TRUE(require_credential_url(ok).ok()) << ok;
  }
  // In the second URL "localhost:1" is the user part and evil.example the real host, so a check on
  // the text's beginning would be fooled. The ftp URL shows that a loopback host does not make up
  // for a wrong scheme.
  for (const char* bad : {"http://cloud.example/api", "http://localhost:1@evil.example/x",
                          "ftp://127.0.0.1/", "not a url"}) {
    auto r = require_credential_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Local);
  }
}

TEST(ReadResponseTextTest, ReplacesInvalidUtf8) {
  http::Response r;
  r.body = "ok \xFF end";
  // FF cannot occur in UTF-8, so that single byte becomes the three bytes EF BF BD, which encode
  // U+FFFD; the text around it is untouched.
  EXPECT_EQ(read_response_text(r), "ok \xEF\xBF\xBD end");
}

class ClassifyRequestErrorTest : public TransportTest {};

TEST_F(ClassifyRequestErrorTest, RealFailuresBecomeConnectTimeoutOrNetwork) {
  auto refused = client("http://127.0.0.1:1");
  // The client and request are taken by value so that the coroutine frame owns them across the
  // co_await; references to the caller's temporaries could dangle.
  auto send = [](CloudClient c, http::Request req) -> async::awaitable<TransportResult<int>> {
    auto r = co_await c.http.send(std::move(req));
    if (!r) co_return classify_request_error(r.failure());
    co_return static_cast<int>(r->status());
  };
  auto r = run(send(refused, http::Request::get("http://127.0.0.1:1/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Connect);
  EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("connect: "));

  cloud_->inject_fault(Endpoint::Health, Fault::delay_by(3000ms));
  http::Request slow = http::Request::get(cloud_->base_url() + "/api/v1/runner/health/");
  // The request's own 200 ms limit runs out long before the 3000 ms delay ends, so the test sees a
  // time-out without waiting for the reply.
  slow.with_timeout(200ms);
  r = run(send(client(), std::move(slow)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Timeout);

  // curl resends once on a reused connection that died, so the drop must stay.
  cloud_->set_fault(Endpoint::Health, Fault::drop());
  r = run(send(client(), http::Request::get(cloud_->base_url() + "/api/v1/runner/health/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
}

// A body one byte over the cap is neither a time-out nor a connect failure, so it falls to the
// default case of classify_request_error and becomes Network.
TEST_F(ClassifyRequestErrorTest, BodiesAboveSixteenMebibytesAreRefused) {
  cloud_->inject_fault(Endpoint::Health,
                       Fault::respond(200, std::string(http::kDefaultMaxBodyBytes + 1, 'a')));
  auto send = [](CloudClient c, std::string url) -> async::awaitable<TransportResult<int>> {
    auto r = co_await c.http.send(http::Request::get(std::move(url)));
    if (!r) co_return classify_request_error(r.failure());
    co_return static_cast<int>(r->body.size());
  };
  auto r = run(send(client(), cloud_->base_url() + "/api/v1/runner/health/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Network);
}

TEST_F(ClassifyRequestErrorTest, ClientSendsTheUserAgentAndTrimsTheBase) {
  auto c = client(cloud_->base_url() + "///");
  EXPECT_EQ(c.base_url, cloud_->base_url());
  auto send = [](CloudClient c) -> async::awaitable<int> {
    auto r = co_await c.http.send(http::Request::get(c.base_url + "/api/v1/runner/health/"));
    // -1 cannot be an HTTP status, so a transport failure shows up in the comparison with 200
    // below instead of being mistaken for a reply.
    co_return r ? static_cast<int>(r->status()) : -1;
  };
  EXPECT_EQ(run(send(c)), 200);
  auto reqs = cloud_->requests(Endpoint::Health);
  // Stops the test unless exactly one request was recorded, which also keeps the index 0 below in
  // range.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "korvel/0.1.23-rc.7");
}

}  // namespace cloud_client_test
}  // namespace korvel::cloud
