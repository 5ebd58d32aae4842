#include "cloud/runner_delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/rest_test_support.h"

namespace korvel::cloud {
namespace {
namespace runner_delete_t {

using ::korvel::testing::Endpoint;
using ::korvel::testing::Fault;

const util::Uuid kId = *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

class RunnerDeleteTest : public rest_test::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    key = cloud.add_api_key();
    ::korvel::testing::RunnerSpec descr;
    descr.runner_id = kId.to_string();
    cloud.add_runner(descr);
  }
  Status remove(bool purge, std::string url = "") {
    return run(
        delete_runner_in_cloud(url.empty() ? cloud.base_url() + "//" : url, key, kId, purge));
  }
  std::string key;
};

TEST(RunnerDeleteUrlTest, NoDoubledSlash) {
  EXPECT_EQ(
      delete_runner_url("https://c.example///", kId, true),
      "https://c.example/api/v1/runners/67e55044-10b1-426f-9247-bb680e5fe0c8/?purge_local=true");
  EXPECT_EQ(
      delete_runner_url("https://c.example", kId, false),
      "https://c.example/api/v1/runners/67e55044-10b1-426f-9247-bb680e5fe0c8/?purge_local=false");
}

TEST_F(RunnerDeleteTest, DeletesWithKeyAndNoBody) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    cloud.clear_requests();
    if (purge) {
      // Already deleted by the first round: the cloud's answer is then simulated.
      cloud.inject_fault(Endpoint::RunnerDelete, Fault::respond(204, ""));
    }
    auto r = remove(purge);
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto reqs = cloud.requests(Endpoint::RunnerDelete);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/api/v1/runners/" + kId.to_string() + "/");
    EXPECT_EQ(reqs[0].query, purge ? "purge_local=true" : "purge_local=false");
    EXPECT_EQ(reqs[0].header("X-Api-Key"), key);
    EXPECT_EQ(reqs[0].header("User-Agent"), std::string("korvel/") + KORVEL_VERSION);
    EXPECT_EQ(reqs[0].body, "");
  }
  auto view = cloud.runner(kId.to_string());
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->deleted);
  EXPECT_EQ(view->purge_local, false);
}

TEST_F(RunnerDeleteTest, Failures) {
  ASSERT_TRUE(remove(true).ok());
  // Gone in the cloud already: reported, not hidden.
  auto gone = remove(true);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            R"(delete-runner failed: HTTP 404 Not Found: {"detail":"Not found."})");

  cloud.inject_fault(Endpoint::RunnerDelete, Fault::respond(599, "boom"));
  auto odd = remove(false);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "delete-runner failed: HTTP 599 <unknown status code>: boom");

  const std::string url =
      cloud.base_url() + "/api/v1/runners/" + kId.to_string() + "/?purge_local=false";
  cloud.inject_fault(Endpoint::RunnerDelete, Fault::drop());
  auto dropped = remove(false);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message(), "DELETE " + url);
  EXPECT_EQ(dropped.error().causes().size(), 1u);

  cloud.clear_requests();
  auto unsafe = remove(false, "http://cloud.example/");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().message(), "DELETE http://cloud.example/api/v1/runners/" +
                                          kId.to_string() + "/?purge_local=false");
  EXPECT_EQ(unsafe.error().full().find(key), std::string::npos);
  EXPECT_EQ(cloud.requests().size(), 0u);
}

}  // namespace runner_delete_t
}  // namespace
}  // namespace korvel::cloud
