// The web client's endpoints of the fake cloud over real HTTP: the sign-in
// hand-off and its session cookie, the CSRF check, the desktop's machine
// enrollment and the project lists the desktop's page reads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "testing/fake_cloud/fake_cloud.h"

namespace korvel::fake_cloud_test {
namespace web_routes_test {

using korvel::testing::FakeCloud;
using korvel::testing::FakeCloudOptions;
using Json = nlohmann::json;

constexpr const char* kJson = "application/json";

class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCloudOptions options;
    options.threads = 8;
    cloud_ = std::make_unique<FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
    cloud_->add_workspace("acme", "Acme");
    cloud_->add_project("acme", "ENG", "Engineering");
    cloud_->add_project("acme", "OPS", "Operations");
    cloud_->add_workspace("empty", "Empty");
  }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(cloud_->base_url());
    c->set_read_timeout(10, 0);
    c->set_url_encode(false);
    return c;
  }

  // Signs in through the hand-off; the session cookie's "name=value".
  std::string sign_in() {
    std::string code = cloud_->add_sign_in_code("s1");
    auto r = client()->Get("/api/auth/desktop-exchange/?code=" + code + "&state=s1");
    if (!r || r->status != 302) return "";
    std::string cookie = r->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  httplib::Headers session(const std::string& cookie, const std::string& csrf = "") {
    httplib::Headers h{{"Cookie", "theme=dark; " + cookie}};
    if (!csrf.empty()) h.emplace("X-CSRFTOKEN", csrf);
    return h;
  }

  std::string csrf(const std::string& cookie) {
    auto r = client()->Get("/api/auth/get-csrf-token/", session(cookie));
    if (!r || r->status != 200) return "";
    return Json::parse(r->body).value("csrf_token", "");
  }

  std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(WebRoutes, TheHandOffSpendsItsCodeOnceAndChecksTheState) {
  std::string code = cloud_->add_sign_in_code("st-1", "/acme/runners/chat/korvel-builtin");
  auto wrong = client()->Get("/api/auth/desktop-exchange/?code=" + code + "&state=other");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  // The mismatch spent the code: the right state is too late now.
  auto late = client()->Get("/api/auth/desktop-exchange/?code=" + code + "&state=st-1");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
  EXPECT_EQ(Json::parse(late->body)["error"], "invalid_grant");

  code = cloud_->add_sign_in_code("st-2", "/acme/runners/chat/korvel-builtin");
  auto first = client()->Get("/api/auth/desktop-exchange/?code=" + code + "&state=st-2");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/acme/runners/chat/korvel-builtin");
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("korvel_session=ws_")) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=2592000; HttpOnly"), std::string::npos) << cookie;
  auto again = client()->Get("/api/auth/desktop-exchange/?code=" + code + "&state=st-2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);

  auto missing = client()->Get("/api/auth/desktop-exchange/?code=" + code);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(Json::parse(missing->body)["error"], "invalid_request");
}

TEST_F(WebRoutes, EverySessionEndpointRefusesAMissingOrUnknownCookie) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/api/users/me/"},
      {"GET", "/api/auth/get-csrf-token/"},
      {"GET", "/api/users/me/ai-assistant/agent-profile/"},
      {"POST", "/api/users/me/ai-assistant/agent-token/"},
      {"POST", "/api/v1/runner/dev-machines/desktop-enroll/"},
      {"GET", "/api/workspaces/acme/projects/"},
      {"GET", "/api/workspaces/acme/projects/ENG/"},
      {"POST", "/api/auth/sign-out/"},
  };
  for (const Case& c : cases) {
    for (const httplib::Headers& h :
         {httplib::Headers{}, httplib::Headers{{"Cookie", "korvel_session=ws_forged"}}}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      auto r = std::string(c.method) == "GET" ? client()->Get(c.path, h)
                                              : client()->Post(c.path, h, "{}", kJson);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << r->body;
    }
  }
}

TEST_F(WebRoutes, ASessionReadsTheUserAndUnsafeMethodsNeedItsCsrfToken) {
  std::string cookie = sign_in();
  ASSERT_FALSE(cookie.empty());
  auto me = client()->Get("/api/users/me/", session(cookie));
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body)["id"], cloud_->web_user_id());
  EXPECT_EQ(Json::parse(me->body)["email"], "dev@example.com");

  std::string token = csrf(cookie);
  ASSERT_TRUE(token.starts_with("csrf_")) << token;
  // Another session's token is no token for this one.
  std::string other = csrf(sign_in());
  ASSERT_FALSE(other.empty());
  struct Case {
    std::string csrf;
    int status;
  } cases[] = {{"", 403}, {other, 403}, {token, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csrf);
    auto r = client()->Post("/api/users/me/ai-assistant/agent-token/", session(cookie, c.csrf),
                            "{}", kJson);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) continue;
    Json body = Json::parse(r->body);
    EXPECT_TRUE(body["token"].get<std::string>().starts_with("mt_"));
    EXPECT_TRUE(body["expires_at"].get<std::string>().ends_with("Z"));
  }

  auto profile = client()->Get("/api/users/me/ai-assistant/agent-profile/", session(cookie));
  ASSERT_TRUE(profile);
  EXPECT_EQ(Json::parse(profile->body)["available"], true);

  // After the sign-out the cookie is worth nothing.
  auto out = client()->Post("/api/auth/sign-out/", session(cookie, token), "{}", kJson);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(out->get_header_value("Set-Cookie").starts_with("korvel_session=; Path=/; Max-Age=0"))
      << out->get_header_value("Set-Cookie");
  auto after = client()->Get("/api/users/me/", session(cookie));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

TEST_F(WebRoutes, TheDesktopEnrollmentMakesAMachineOfTheWorkspace) {
  std::string cookie = sign_in();
  std::string token = csrf(cookie);
  ASSERT_FALSE(token.empty());
  auto enrolled =
      client()->Post("/api/v1/runner/dev-machines/desktop-enroll/", session(cookie, token),
                     R"({"workspace_slug":"acme","host_label":"devbox"})", kJson);
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  Json body = Json::parse(enrolled->body);
  auto machine = cloud_->machine(body["dev_machine_id"]);
  ASSERT_TRUE(machine.has_value());
  // The machine token is a credential the cloud's API accepts.
  auto me =
      client()->Get("/api/v1/users/me/", {{"X-Api-Key", body["machine_token"].get<std::string>()}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;

  struct Case {
    const char* body;
    int status;
  } refused[] = {
      {R"({"workspace_slug":"nowhere","host_label":"devbox"})", 404},
      {R"({"workspace_slug":"acme"})", 400},
      {R"({"host_label":"devbox"})", 400},
      {R"(not json)", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = client()->Post("/api/v1/runner/dev-machines/desktop-enroll/", session(cookie, token),
                            c.body, kJson);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // A runner the machine registers takes its name; the enrolment's removal
  // takes the machine and its runner, and the name is free again.
  const std::string machine_token = body["machine_token"];
  const std::string register_body = R"({"dev_machine_id":")" +
                                    body["dev_machine_id"].get<std::string>() +
                                    R"(","host_label":"devbox","project":"ENG","name":"desk"})";
  auto registered = client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", machine_token}},
                                   register_body, kJson);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 201) << registered->body;
  auto taken = client()->Post("/api/v1/runner/runners/", {{"X-Api-Key", machine_token}}, register_body,
                              kJson);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 409) << taken->body;
  const std::string runner_id = Json::parse(registered->body)["runner_id"];
  auto removed = client()->Delete("/api/v1/runner/dev-machines/desktop-enroll/",
                                  session(cookie, token), R"({"host_label":"devbox"})", kJson);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  auto gone = cloud_->machine(body["dev_machine_id"]);
  EXPECT_TRUE(gone && gone->revoked);
  auto runner = cloud_->runner(runner_id);
  EXPECT_TRUE(!runner || runner->deleted);
  auto again = client()->Post("/api/v1/runner/dev-machines/desktop-enroll/",
                              session(cookie, token),
                              R"({"workspace_slug":"acme","host_label":"devbox"})", kJson);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  Json renewed = Json::parse(again->body);
  auto free_again = client()->Post(
      "/api/v1/runner/runners/", {{"X-Api-Key", renewed["machine_token"].get<std::string>()}},
      R"({"dev_machine_id":")" + renewed["dev_machine_id"].get<std::string>() +
          R"(","host_label":"devbox","project":"ENG","name":"desk"})",
      kJson);
  ASSERT_TRUE(free_again);
  EXPECT_EQ(free_again->status, 201) << free_again->body;
}

TEST_F(WebRoutes, ProjectListsNameTheWorkspacesProjects) {
  std::string cookie = sign_in();
  struct Case {
    std::string path;
    int status;
    Json identifiers;  // of the list, or the one project's
  } cases[] = {
      {"/api/workspaces/acme/projects/", 200, Json::array({"ENG", "OPS"})},
      {"/api/workspaces/empty/projects/", 200, Json::array()},
      {"/api/workspaces/acme/projects/OPS/", 200, "OPS"},
      {"/api/workspaces/nowhere/projects/", 404, nullptr},
      {"/api/workspaces/acme/projects/NOPE/", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client()->Get(c.path, session(cookie));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) continue;
    Json body = Json::parse(r->body);
    if (body.is_array()) {
      Json ids = Json::array();
      for (const Json& p : body) ids.push_back(p["identifier"]);
      EXPECT_EQ(ids, c.identifiers);
    } else {
      EXPECT_EQ(body["identifier"], c.identifiers);
    }
  }
}

}  // namespace web_routes_test
}  // namespace korvel::fake_cloud_test
