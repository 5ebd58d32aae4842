#include "cloud/api_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/rest_test_support.h"

namespace korvel::cloud {
namespace {
namespace api_client_t {

using ::korvel::testing::Endpoint;
using ::korvel::testing::Fault;

class ApiClientTest : public rest_test::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    key = cloud.add_api_key();
    cloud.add_workspace("acme", "Acme");
    project_id = cloud.add_project("acme", "ENG", "Engineering", true);
  }

  ApiClient client(std::string url = "", std::string token = "") {
    ApiContext ctx{url.empty() ? cloud.base_url() : url, "acme", token.empty() ? key : token};
    auto c = build_api_http_client(std::move(ctx), rt.get_executor());
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  ApiResult<nlohmann::json> get(const ApiClient& c, std::string path) {
    return run(api_get(c, std::move(path)));
  }

  std::string key;
  std::string project_id;
};

TEST(ApiUrlTest, JoinsBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https://c.example", "/workspaces/acme/", "https://c.example/api/v1/workspaces/acme/"},
      {"https://c.example", "//workspaces/acme", "https://c.example/api/v1/workspaces/acme"},
      {"https://c.example", "users/me/?x=1&y=/", "https://c.example/api/v1/users/me/?x=1&y=/"},
      {"", "users/me/", "/api/v1/users/me/"},
  };
  for (const Case& c : cases) EXPECT_EQ(api_url(c.base, c.path), c.url);
}

TEST_F(ApiClientTest, GetSendsKeyAcceptAndUserAgent) {
  auto c = client();
  auto r = get(c, "/workspaces/acme/projects/");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ((*r)["results"].size(), 1u);
  EXPECT_EQ((*r)["results"][0]["identifier"], "ENG");

  auto reqs = cloud.requests(Endpoint::Rest);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/workspaces/acme/projects/");
  EXPECT_EQ(reqs[0].header("X-Api-Key"), key);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("korvel-cli/") + KORVEL_VERSION);
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ApiClientTest, SendJsonWritesCompactSortedBody) {
  auto c = client();
  nlohmann::json body = {{"name", "Fix \"it\""}, {"description_html", "<p>é</p>"}};
  auto r = run(api_send_json(c, "POST", "workspaces/acme/projects/ENG/work-items/", body));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["name"], "Fix \"it\"");

  auto reqs = cloud.requests(Endpoint::Rest);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"description_html":"<p>é</p>","name":"Fix \"it\""})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Api-Key"), key);
}

TEST_F(ApiClientTest, StatusToKindAndExitStatus) {
  struct Case {
    int status;
    ApiErrorKind kind;
    int exit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {400, ApiErrorKind::InvalidRequest, 2, "HTTP 400 Bad Request: invalid request"},
      {409, ApiErrorKind::InvalidRequest, 2, "HTTP 409 Conflict: invalid request"},
      {422, ApiErrorKind::InvalidRequest, 2, "HTTP 422 Unprocessable Content: invalid request"},
      {401, ApiErrorKind::AuthFailed, 3, "HTTP 401 Unauthorized: auth failed"},
      {403, ApiErrorKind::AuthFailed, 3, "HTTP 403 Forbidden: auth failed"},
      {404, ApiErrorKind::NotFound, 4, "HTTP 404 Not Found: not found"},
      {429, ApiErrorKind::Throttled, 6, "HTTP 429 Too Many Requests: throttled"},
      {500, ApiErrorKind::ServerError, 5, "HTTP 500 Internal Server Error: server error"},
      {503, ApiErrorKind::ServerError, 5, "HTTP 503 Service Unavailable: server error"},
      {599, ApiErrorKind::ServerError, 5, "HTTP 599 <unknown status code>: server error"},
      {418, ApiErrorKind::RequestFailed, 1, "HTTP 418 <unknown status code>: request failed"},
      {300, ApiErrorKind::RequestFailed, 1, "HTTP 300 Multiple Choices: request failed"},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    const std::string body = R"({"error":"x","n":)" + std::to_string(k.status) + "}";
    cloud.inject_fault(Endpoint::Rest, Fault::respond(k.status, body));
    auto r = get(c, "workspaces/acme/projects/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, k.kind);
    EXPECT_EQ(r.error().exit_status(), k.exit);
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_EQ(r.error().detail, body);
  }
}

TEST_F(ApiClientTest, RealRefusalsOfTheCloud) {
  auto bad_key = client("", "not-a-key");
  auto r = get(bad_key, "workspaces/acme/projects/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::AuthFailed);
  ASSERT_TRUE(r.error().detail.has_value());
  EXPECT_NE(r.error().detail->find("invalid_api_key"), std::string::npos);

  auto c = client();
  auto missing = get(c, "workspaces/nope/projects/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ApiErrorKind::NotFound);
}

TEST_F(ApiClientTest, SuccessBodies) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    nlohmann::json value;
  };
  const std::vector<Case> cases = {
      {204, "", true, nullptr},
      {200, "", true, nullptr},
      {200, " [1, {\"a\": null}] \n", true, nlohmann::json::array({1, {{"a", nullptr}}})},
      {200, "  ", false, nullptr},
      {200, "{\"a\":", false, nullptr},
      {201, "{} {}", false, nullptr},
      {200, "{\"a\":\"\\ud800\"}", false, nullptr},
      {200, "[\"\\udc00\"]", false, nullptr},
  };
  auto c = client();
  const std::string url = cloud.base_url() + "/api/v1/workspaces/acme/projects/";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    cloud.inject_fault(Endpoint::Rest, Fault::respond(k.status, k.body));
    auto r = get(c, "workspaces/acme/projects/");
    ASSERT_EQ(r.ok(), k.ok) << (r.ok() ? r->dump() : r.error().message);
    if (k.ok) {
      EXPECT_EQ(*r, k.value);
    } else {
      EXPECT_EQ(r.error().kind, ApiErrorKind::ServerError);
      EXPECT_TRUE(r.error().message.starts_with("invalid JSON from " + url + ": "))
          << r.error().message;
      // A whole reply with a lone surrogate escape is named as what it is.
      const bool lone = std::string_view(k.body).find("\\ud") != std::string_view::npos;
      EXPECT_EQ(r.error().message.starts_with(
                    "invalid JSON from " + url +
                    ": the reply holds a lone UTF-16 surrogate escape, which is not valid JSON "
                    "text ("),
                lone)
          << r.error().message;
      EXPECT_EQ(r.error().detail, k.body);
    }
  }
}

TEST_F(ApiClientTest, InvalidUtf8ReplyIsReadWithReplacements) {
  auto c = client();
  cloud.inject_fault(Endpoint::Rest, Fault::respond(400, "bad \xff byte"));
  auto r = get(c, "workspaces/acme/projects/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "bad \xEF\xBF\xBD byte");
}

TEST_F(ApiClientTest, RequestsThatGetNoResponse) {
  auto c = client();
  const std::string url = cloud.base_url() + "/api/v1/workspaces/acme/projects/";

  cloud.inject_fault(Endpoint::Rest, Fault::drop());
  auto dropped = get(c, "workspaces/acme/projects/");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, ApiErrorKind::RequestFailed);
  EXPECT_TRUE(dropped.error().message.starts_with("GET " + url + ": ")) << dropped.error().message;
  EXPECT_FALSE(dropped.error().detail.has_value());

  cloud.inject_fault(Endpoint::Rest, Fault::truncate_body());
  auto cut = get(c, "workspaces/acme/projects/");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ApiErrorKind::RequestFailed);

  // A POST is never resent by the HTTP layer on a pooled connection that
  // closes without an answer: the cloud may have acted on it.
  ASSERT_TRUE(get(c, "workspaces/acme/projects/").ok());
  cloud.clear_requests();
  cloud.inject_fault(Endpoint::Rest, Fault::drop().handled_first());
  auto posted = run(api_send_json(c, "POST", "workspaces/acme/projects/ENG/work-items/",
                                  nlohmann::json{{"name", "once"}}));
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().kind, ApiErrorKind::RequestFailed);
  EXPECT_EQ(cloud.request_count(Endpoint::Rest), 1u);

  // Always redirected to itself: the eleventh redirect fails the request.
  auto loop = Fault::respond(302, "").with_header("Location", url);
  cloud.set_fault(Endpoint::Rest, std::move(loop));
  auto redirected = get(c, "workspaces/acme/projects/");
  cloud.clear_faults(Endpoint::Rest);
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().kind, ApiErrorKind::RequestFailed);
  EXPECT_EQ(cloud.request_count(Endpoint::Rest), 1u + 11u);
}

TEST_F(ApiClientTest, CredentialsNeverLeaveSafely) {
  cloud.clear_requests();
  struct Case {
    std::string url;
    std::string token;
    std::string message_start;
  };
  const std::string secret = "sek\nret";
  const std::vector<Case> cases = {
      {cloud.base_url(), secret, "GET " + cloud.base_url() + "/api/v1/users/me/: "},
      {"http://cloud.example", key, "GET http://cloud.example/api/v1/users/me/: "},
      {"http://localhost:1@cloud.example", key,
       "GET http://localhost:1@cloud.example/api/v1/users/me/: "},
      {"ftp://127.0.0.1", key, "GET ftp://127.0.0.1/api/v1/users/me/: "},
      {"", key, "GET /api/v1/users/me/: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    ApiContext ctx{k.url, "acme", k.token};
    auto c = build_api_http_client(std::move(ctx), rt.get_executor());
    ASSERT_TRUE(c.ok());
    auto r = get(*c, "users/me/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ApiErrorKind::RequestFailed);
    EXPECT_TRUE(r.error().message.starts_with(k.message_start)) << r.error().message;
    EXPECT_EQ(r.error().message.find(k.token), std::string::npos);
  }
  EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(ApiClientTest, KeyIsNotCarriedToAnotherOrigin) {
  ::korvel::testing::FakeCloud other;
  ASSERT_TRUE(other.start().ok());
  other.add_workspace("acme", "Acme");
  cloud.inject_fault(Endpoint::Rest,
                     Fault::respond(307, "").with_header(
                         "Location", other.base_url() + "/api/v1/workspaces/acme/projects/"));
  auto c = client();
  auto r = get(c, "workspaces/acme/projects/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::AuthFailed);  // the other origin saw no key
  auto seen = other.requests(Endpoint::Rest);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Api-Key"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  other.stop();
}

TEST(ApiErrorTest, JsonLine) {
  struct Case {
    ApiError error;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{"HTTP 404 Not Found: not found", std::string(R"({"detail":"Not found."})"),
        ApiErrorKind::NotFound},
       R"({"detail":"{\"detail\":\"Not found.\"}","error":"HTTP 404 Not Found: not found"})"},
      {{"no cloud URL", std::nullopt, ApiErrorKind::InvalidRequest}, R"({"error":"no cloud URL"})"},
      {{"tab\tline\nend", std::string(""), ApiErrorKind::RequestFailed},
       R"({"detail":"","error":"tab\tline\nend"})"},
      {{"bad \xff", std::nullopt, ApiErrorKind::RequestFailed}, "{\"error\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(api_error_json_line(c.error), c.line);

  ::testing::internal::CaptureStderr();
  int status = eprint_line(cases[0].error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(cases[0].line) + "\n");
  EXPECT_EQ(status, 4);
}

TEST(ApiErrorTest, TextOfStatus) {
  ApiError e = api_error_text(404, "gone");
  EXPECT_EQ(
      e, (ApiError{"HTTP 404 Not Found: not found", std::string("gone"), ApiErrorKind::NotFound}));
  EXPECT_EQ(api_error_text(304, "").kind, ApiErrorKind::RequestFailed);
  EXPECT_EQ(api_error_text(304, "").message, "HTTP 304 Not Modified: request failed");
}

}  // namespace api_client_t
}  // namespace
}  // namespace korvel::cloud
