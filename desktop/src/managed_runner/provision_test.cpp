/*
 * Exercises provisioning end to end: a real `korvel` binary is bootstrapped and enrolled against a
 * fake cloud process, and a daemon is then started on the result. The fixture registers a
 * workspace, a project and a machine with the cloud, and the tests use the token and machine id it
 * hands back. Coroutines run to completion through one shared runtime, so the test bodies read as
 * plain sequential code. Enrolment depends on an earlier successful bootstrap in the same
 * temporary tree, and the tests rely on that order both ways.
 */
#include "desktop/src/managed_runner/provision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/src/managed_runner/managed_daemon.h"
#include "oss/korvel-ipc/client.h"
#include "testing/fake_cloud/fake_cloud_process.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

// The real `korvel` as the shipped runner, against the fake cloud program.
class ProvisionTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    ASSERT_FALSE(cloud_.url().empty()) << "the fake cloud program did not start";
    std::filesystem::create_directories(tmp_ / "res" / "bin");
    // `folders_` names `res` as its second folder, so the binary under test is linked in there
    // rather than copied.
    std::filesystem::create_symlink(KORVEL_BINARY, tmp_ / "res" / "bin" / "korvel");
    cloud_.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud_.control("POST", "/__fake/projects",
                   {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    // The machine belongs to "acme", so the workspace must already have been created above.
    auto machine = cloud_.control("POST", "/__fake/machines", {{"workspace_slug", "acme"}});
    token_ = machine["machine_token"];
    dev_machine_id_ = machine["dev_machine_id"];
  }
  // The braces fill BootstrapArgs by position; reordering its string fields would still compile
  // and send the wrong values.
  Result<std::string> bootstrap(std::string token) {
    return rt_.block_on(
        managed_bootstrap(folders_, {cloud_.url(), "acme", token, dev_machine_id_}));
  }
  Result<std::string> enroll(std::string workspace, std::string project) {
    return rt_.block_on(managed_enroll(folders_, {workspace, project, "desk-1"}));
  }

  // A daemon a test started ends before the runtime does.
  void TearDown() override { rt_.block_on(stop_managed_daemons(daemons_)); }

  // Declaration order matters: `folders_` is built from `tmp_`, and destruction runs in reverse,
  // so `daemons_` goes before the runtime and the runtime before the temporary tree.
  testing::FakeCloudProcess cloud_{KORVEL_FAKE_CLOUD_PROGRAM};
  testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{1};
  DaemonState daemons_;
  std::string token_;
  std::string dev_machine_id_;
};

TEST_F(ProvisionTest, BootstrapThenEnrollTwiceReusesTheRunner) {
  // The padding is written to the child unchanged, so success shows that the verb tolerates blanks
  // and a newline around the token.
  auto boot = bootstrap("  " + token_ + "\n");
  ASSERT_TRUE(boot.ok()) << boot.error().full();
  EXPECT_EQ(nlohmann::json::parse(*boot)["ok"], true) << *boot;

  auto first = enroll("acme", "ENG");
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto second = enroll("acme", "ENG");
  ASSERT_TRUE(second.ok()) << second.error().full();
  const auto a = nlohmann::json::parse(*first);
  const auto b = nlohmann::json::parse(*second);
  // The flag alone would not prove reuse, so the ids are compared too.
  EXPECT_EQ(a["reused"], false) << *first;
  EXPECT_EQ(b["reused"], true) << *second;
  EXPECT_EQ(a["runner_id"], b["runner_id"]);
  auto paths = resolve_workspace_paths(folders_, "acme");
  EXPECT_TRUE(std::filesystem::is_directory(paths->workdirs / "acme" / "ENG"));
}

// The daemon's own view of the enrolled runner, through status_get on a fresh
// connection; nullopt when it does not answer or does not hold the runner.
std::optional<ipc::RunnerStatusSnapshot> runner_status(async::Runtime& rt,
                                                       const std::filesystem::path& endpoint,
                                                       const std::string& runner_id) {
  // The lambda is a temporary whose captures the coroutine reads after each suspension. It lives
  // until the end of this full expression, so block_on has to finish within it; storing the
  // awaitable for later would leave the captures dangling.
  return rt.block_on([&]() -> boost::asio::awaitable<std::optional<ipc::RunnerStatusSnapshot>> {
    auto conn = co_await desktop_ipc::ipc_connect(co_await boost::asio::this_coro::executor,
                                                  endpoint);
    if (!conn.ok()) co_return std::nullopt;
    auto reply = co_await desktop_ipc::ipc_call(*conn, ipc::Request(ipc::request::StatusGet{}),
                                                async::Duration(std::chrono::seconds(5)));
    if (!reply.ok()) co_return std::nullopt;
    // A reply that arrived but is of another kind counts as no answer.
    const auto* status = std::get_if<ipc::response::Status>(&*reply);
    if (status == nullptr) co_return std::nullopt;
    for (const auto& r : status->snapshot.runners) {
      if (r.runner_id.to_string() == runner_id) co_return r;
    }
    co_return std::nullopt;
  }());
}

// Waits (real time, bounded) until `cond` holds.
bool eventually(const std::function<bool()>& cond) {
  // 600 pauses of 100 ms give about 60 seconds, plus whatever time `cond` itself takes.
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check, so that a condition met during the final pause still counts.
  return cond();
}

TEST_F(ProvisionTest, TheEnrolledWorkspacesDaemonPollsTheCloudUntilItIsStopped) {
  ASSERT_TRUE(bootstrap(token_).ok());
  auto enrolled = enroll("acme", "ENG");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().full();
  const std::string runner_id = nlohmann::json::parse(*enrolled)["runner_id"];

  // The readiness allowance is the same 600 times 100 ms as in `eventually`.
  const Status started = rt_.block_on(managed_start_daemon(
      daemons_, folders_, "acme",
      ReadinessOptions{.attempts = 600, .pause = std::chrono::milliseconds(100)}));
  ASSERT_TRUE(started.ok()) << started.error().full();
  auto paths = resolve_workspace_paths(folders_, "acme");
  ASSERT_TRUE(paths.ok());
  const auto endpoint = daemon_endpoint(*paths);

  // The daemon answers for the enrolled runner and gets it connected.
  std::optional<ipc::RunnerStatusSnapshot> seen;
  // `seen` lives outside the lambda so that the failure text can tell a runner that was listed but
  // not connected from one missing in the last answer.
  EXPECT_TRUE(eventually([&] {
    seen = runner_status(rt_, endpoint, runner_id);
    return seen && seen->connected;
  })) << (seen ? "the runner never connected" : "status_get never showed the enrolled runner");

  // The cloud saw that runner's polls.
  bool polled = eventually([&] {
    // Matching on the runner's id in the path keeps polls by some other runner from satisfying the
    // test.
    for (const auto& r : cloud_.requests("runner_poll")) {
      if (r["path"].get<std::string>().find(runner_id) != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_TRUE(polled) << cloud_.requests("runner_poll").dump();

  // TearDown calls this again, so stopping has to work with no daemon left.
  rt_.block_on(stop_managed_daemons(daemons_));
  EXPECT_TRUE(rt_.block_on(daemons_.slugs()).empty());
  // An empty slug list only shows the desktop's own record; a refused connection shows that the
  // endpoint is gone as well.
  auto conn = rt_.block_on(desktop_ipc::ipc_connect(rt_.get_executor(), endpoint));
  EXPECT_FALSE(conn.ok()) << "the daemon still answers";
}

TEST_F(ProvisionTest, Refusals) {
  // The prefix checked below is added by the desktop, while the text about the missing token comes
  // from the child's standard error.
  auto empty = bootstrap("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().full().starts_with("korvel bootstrap failed: "))
      << empty.error().full();
  EXPECT_NE(empty.error().full().find("no machine token on stdin"), std::string::npos);

  // The workspace is invalid too, so getting the project message shows that the project is checked
  // first.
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
