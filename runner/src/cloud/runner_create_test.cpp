#include "cloud/runner_create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/rest_test_support.h"
#include "testing/support/temp_dir.h"

namespace korvel::cloud {
namespace {
namespace runner_create_t {

using ::korvel::testing::AuthCode;
using ::korvel::testing::Endpoint;
using ::korvel::testing::Fault;
using K = TransportError::Kind;
using namespace std::chrono_literals;

constexpr const char* kMachine = "0e9f1c3a-5b7d-4e2f-8a1b-2c3d4e5f6a7b";

CreateRunnerInput input(std::optional<std::string> name = std::nullopt) {
  CreateRunnerInput in;
  in.dev_machine_id = *util::Uuid::parse(kMachine);
  in.project = "ENG";
  in.host_label = "devbox";
  in.name = std::move(name);
  return in;
}

class RunnerCreateTest : public rest_test::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    key = cloud.add_api_key();
    auto c = new_cloud_client(rt.get_executor(), cloud.base_url() + "/", 60s);
    ASSERT_TRUE(c.ok());
    client.emplace(std::move(c).value());
  }
  void TearDown() override {
    client.reset();
    CloudFixture::TearDown();
  }
  TransportResult<EnrollResponse> create(CreateRunnerInput in, std::string api_key = "") {
    return run(create_runner_in_cloud(*client, api_key.empty() ? key : api_key, std::move(in)));
  }

  std::string key;
  std::optional<CloudClient> client;
};

TEST(RunnerCreateBodyTest, MembersInNameOrder) {
  auto full = input("bot");
  full.pod = "";
  full.workspace_slug = "acme";
  struct Case {
    CreateRunnerInput in;
    const char* body;
  };
  const std::vector<Case> cases = {
      {input(),
       R"({"dev_machine_id":"0e9f1c3a-5b7d-4e2f-8a1b-2c3d4e5f6a7b","host_label":"devbox","project":"ENG"})"},
      {input(""),
       R"({"dev_machine_id":"0e9f1c3a-5b7d-4e2f-8a1b-2c3d4e5f6a7b","host_label":"devbox","name":"","project":"ENG"})"},
      {full,
       R"({"dev_machine_id":"0e9f1c3a-5b7d-4e2f-8a1b-2c3d4e5f6a7b","host_label":"devbox","name":"bot","pod":"","project":"ENG","workspace_slug":"acme"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(create_runner_body(c.in), c.body);
}

TEST_F(RunnerCreateTest, CreatesWithKeyAndBody) {
  auto in = input("build-bot");
  in.workspace_slug = "acme";
  auto r = create(in);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->runner_name, "build-bot");
  EXPECT_EQ(r->project_identifier, "ENG");
  auto view = cloud.runner(r->runner_id.to_string());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->refresh_token, r->refresh_token);

  auto reqs = cloud.requests(Endpoint::RunnerCreate);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/runner/runners/");
  EXPECT_EQ(reqs[0].body, create_runner_body(in));
  EXPECT_EQ(reqs[0].header("X-Api-Key"), key);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("korvel/") + KORVEL_VERSION);
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
}

TEST_F(RunnerCreateTest, Failures) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string api_key;
    TransportError want;
  };
  const std::string long_conflict =
      R"({"error":"name_taken","pad":")" + std::string(300, 'p') + "\"}";
  const std::vector<Case> cases = {
      {"201 without refresh_token (the cloud created it anyway)",
       Fault::respond(201, R"({"runner_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"), "",
       TransportError::protocol("create_runner body: error decoding response body")},
      {"409 cut to 256", Fault::respond(409, long_conflict), "",
       TransportError::server(409, long_conflict.substr(0, 256))},
      {"401 membership_revoked", Fault::auth(AuthCode::MembershipRevoked), "",
       TransportError::of(K::MembershipRevoked)},
      {"429", Fault::rate_limited(), "", TransportError::of(K::RateLimited)},
      {"a key the cloud does not know", std::nullopt, "nope",
       TransportError::server(401, R"({"error":"invalid_api_key"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) cloud.inject_fault(Endpoint::RunnerCreate, *c.fault);
    auto r = create(input(), c.api_key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.want.kind()) << r.error().debug_string();
    EXPECT_EQ(r.error().status(), c.want.status());
    if (c.want.kind() != K::Server || c.want.status() == 409) {
      EXPECT_EQ(r.error().text(), c.want.text());
    } else {
      EXPECT_NE(r.error().text().find("invalid_api_key"), std::string::npos);
    }
  }
  // A reply lost after the cloud made the runner. curl resends by itself on a
  // reused connection that closes without an answer, which would make a second
  // runner; a cut-off body must fail too, not pass as created.
  // A reply that got no head is a network failure; one whose success head came
  // and whose body was then cut off is a body that cannot be read.
  struct Lost {
    const char* name;
    Fault fault;
    K kind;
  };
  const Lost lost[] = {{"dropped", Fault::drop().handled_first(), K::Network},
                       {"cut body", Fault::truncate_body(), K::Protocol}};
  for (const Lost& l : lost) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(create(input()).ok());  // leaves a pooled connection
    cloud.clear_requests();
    cloud.inject_fault(Endpoint::RunnerCreate, l.fault);
    auto r = create(input());
    EXPECT_EQ(cloud.request_count(Endpoint::RunnerCreate), 1u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), l.kind) << r.error().debug_string();
    if (l.kind == K::Protocol) {
      EXPECT_THAT(r.error().text(), ::testing::StartsWith("create_runner body: transfer closed"));
    }
  }
}

TEST_F(RunnerCreateTest, KeyGoesOnlyToSafeUrls) {
  auto c = new_cloud_client(rt.get_executor(), "http://cloud.example", 60s);
  ASSERT_TRUE(c.ok());
  auto r = run(create_runner_in_cloud(*c, "secret-key", input()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), K::Local);
  EXPECT_EQ(r.error().text().find("secret-key"), std::string::npos);
}

TEST_F(RunnerCreateTest, SaveCredentials) {
  ::korvel::testing::TempDir tmp;
  const auto id = *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const auto path = tmp / "data" / "runners" / id.to_string() / "credentials.toml";
  auto saved = run(save_runner_credentials(path, "bot", "rt_1", id, 5));
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  auto back = read_runner_credentials(path);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, (RunnerCredentialsFile{{id, "bot"}, {"rt_1", 5}}));

  ::korvel::testing::write_file(tmp / "file", "x");
  auto failed =
      run(save_runner_credentials(tmp / "file" / "credentials.toml", "bot", "rt_1", id, 5));
  ASSERT_FALSE(failed.ok());
  // The folder is named, and why it could not be made.
  const std::string text = failed.error().to_string();
  const std::string named = "network: creating " + (tmp / "file").string() + ": ";
  EXPECT_EQ(text.substr(0, named.size()), named);
  EXPECT_GT(text.size(), named.size());
}

}  // namespace runner_create_t
}  // namespace
}  // namespace korvel::cloud
