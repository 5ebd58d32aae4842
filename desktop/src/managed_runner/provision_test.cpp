#include "desktop/src/managed_runner/provision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_cloud/fake_cloud_process.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

// The real `korvel` as the shipped runner, against the fake cloud program.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud_.url().empty()) << "the fake cloud program did not start";
    std::filesystem::create_directories(tmp_ / "res" / "bin");
    std::filesystem::create_symlink(KORVEL_BINARY, tmp_ / "res" / "bin" / "korvel");
    cloud_.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud_.control("POST", "/__fake/projects",
                   {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    auto machine = cloud_.control("POST", "/__fake/machines", {{"workspace_slug", "acme"}});
    token_ = machine["machine_token"];
    dev_machine_id_ = machine["dev_machine_id"];
  }
  Result<std::string> bootstrap(std::string token) {
    return rt_.block_on(
        managed_bootstrap(folders_, {cloud_.url(), "acme", token, dev_machine_id_}));
  }
  Result<std::string> enroll(std::string workspace, std::string project) {
    return rt_.block_on(managed_enroll(folders_, {workspace, project, "desk-1"}));
  }

  testing::FakeCloudProcess cloud_{KORVEL_FAKE_CLOUD_PROGRAM};
  testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{1};
  std::string token_;
  std::string dev_machine_id_;
};

TEST_F(ProvisionTest, BootstrapThenEnrollTwiceReusesTheRunner) {
  auto boot = bootstrap("  " + token_ + "\n");
  ASSERT_TRUE(boot.ok()) << boot.error().full();
  EXPECT_EQ(nlohmann::json::parse(*boot)["ok"], true) << *boot;

  auto first = enroll("acme", "ENG");
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto second = enroll("acme", "ENG");
  ASSERT_TRUE(second.ok()) << second.error().full();
  const auto a = nlohmann::json::parse(*first);
  const auto b = nlohmann::json::parse(*second);
  EXPECT_EQ(a["reused"], false) << *first;
  EXPECT_EQ(b["reused"], true) << *second;
  EXPECT_EQ(a["runner_id"], b["runner_id"]);
  auto paths = resolve_workspace_paths(folders_, "acme");
  EXPECT_TRUE(std::filesystem::is_directory(paths->workdirs / "acme" / "ENG"));
}

TEST_F(ProvisionTest, Refusals) {
  auto empty = bootstrap("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().full().starts_with("korvel bootstrap failed: "))
      << empty.error().full();
  EXPECT_NE(empty.error().full().find("no machine token on stdin"), std::string::npos);

  for (const char* project : {"", "a b", "a/b", "a.b"}) {
    auto bad = enroll("no/such", project);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Invalid project identifier") << project;
  }
  auto bad_ws = enroll("no/such", "ENG");
  ASSERT_FALSE(bad_ws.ok());
  EXPECT_EQ(bad_ws.error().full(), "Invalid workspace slug");

  // Not bootstrapped: the verb's own refusal comes back as its failure.
  auto early = enroll("acme", "ENG");
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().full().starts_with("korvel enroll failed: ")) << early.error().full();
}

}  // namespace
}  // namespace korvel::managed_runner
