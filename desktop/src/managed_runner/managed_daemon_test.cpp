#include "desktop/src/managed_runner/managed_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "desktop/src/managed_runner/sign_out.h"
#include "ipc/ipc_test_util.h"
#include "oss/korvel-ipc/client.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A desktop install in a temporary folder: the real `korvel` as the shipped
// runner, and a workspace that has been given a configuration.
class ManagedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "res" / "bin");
    std::filesystem::create_symlink(KORVEL_BINARY, tmp_ / "res" / "bin" / "korvel");
  }
  void provision(const std::string& slug) {
    auto paths = resolve_workspace_paths(folders_, slug);
    ASSERT_TRUE(paths.ok());
    const config::Paths cfg{paths->config_dir, paths->data_dir, paths->data_dir / "runtime"};
    std::filesystem::create_directories(cfg.config_dir);
    // A bootstrapped machine with no runner enrolled yet: the daemon has a
    // machine to serve (it refuses to start with nothing), and no cloud answers.
    config::Config c = config::new_config("http://127.0.0.1:9");
    config::CliSection cli;
    cli.token = "dm_machine-token";
    c.cli = cli;
    c.daemon.dev_machine_id = util::Uuid::new_v4();
    ASSERT_TRUE(config::save_config(cfg, c).ok());
  }
  Status start(const std::string& slug) {
    return rt_.block_on(managed_start_daemon(state_, folders_, slug,
                                             ReadinessOptions{
                                                 .attempts = 200,
                                                 .pause = 50ms,
                                             }));
  }
  std::vector<std::string> slugs() { return rt_.block_on(state_.slugs()); }
  void TearDown() override { rt_.block_on(stop_managed_daemons(state_)); }

  testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{1};
  DaemonState state_;
};

TEST_F(ManagedDaemonTest, StartAnswersThenARepeatIsANoOpAndStopEndsIt) {
  provision("acme");
  const Status started = start("acme");
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_EQ(slugs(), std::vector<std::string>{"acme"});

  auto paths = resolve_workspace_paths(folders_, "acme");
  const auto log = paths->data_dir / "desktop-daemon.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  const std::string before = read_all(log);
  ASSERT_TRUE(start("acme").ok());
  EXPECT_EQ(read_all(log), before) << "a second daemon or rebind ran";

  rt_.block_on(stop_managed_daemons(state_));
  EXPECT_TRUE(slugs().empty());
  // Nobody answers on the workspace's socket any more.
  auto conn = rt_.block_on(desktop_ipc::ipc_connect(rt_.get_executor(), daemon_endpoint(*paths)));
  EXPECT_FALSE(conn.ok());
}

TEST_F(ManagedDaemonTest, TwoWorkspacesAndOneStopEndsBoth) {
  provision("b-ws");
  provision("a-ws");
  ASSERT_TRUE(start("b-ws").ok());
  ASSERT_TRUE(start("a-ws").ok());
  EXPECT_EQ(slugs(), (std::vector<std::string>{"a-ws", "b-ws"}));
  rt_.block_on(stop_managed_daemons(state_));
  EXPECT_TRUE(slugs().empty());
  ASSERT_TRUE(start("a-ws").ok()) << "a stopped workspace starts again";
}

TEST_F(ManagedDaemonTest, FailuresBeforeTheDaemonStarts) {
  const Status bad = start("no/such");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "Invalid workspace slug");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "app")) << "a folder was made for a bad slug";

  // Never provisioned: the rebind cannot read a configuration.
  const Status fresh = start("fresh");
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(fresh.error().full().starts_with("korvel rebind failed: ")) << fresh.error().full();
  EXPECT_NE(fresh.error().full().find("config.toml"), std::string::npos);
  EXPECT_TRUE(slugs().empty());
}

TEST_F(ManagedDaemonTest, SignOutStopsTheDaemonBeforeItsFilesGo) {
  provision("acme");
  ASSERT_TRUE(start("acme").ok());
  auto paths = resolve_workspace_paths(folders_, "acme");
  ASSERT_TRUE(rt_.block_on(managed_sign_out(state_, folders_)).ok());
  EXPECT_TRUE(slugs().empty());
  EXPECT_FALSE(std::filesystem::exists(paths->config_dir / "config.toml"));
  auto conn = rt_.block_on(desktop_ipc::ipc_connect(rt_.get_executor(), daemon_endpoint(*paths)));
  EXPECT_FALSE(conn.ok()) << "the daemon still answers";
}

TEST(ManagedVerbTest, ExitCodeAndOutputs) {
  async::Runtime rt(1);
  struct Case {
    std::string script;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"printf '  out\\n'; exit 0", true, "out"},
      {"exit 0", true, ""},
      {"printf '\\n  broken  \\n' >&2; exit 1", false, "korvel enroll failed: broken"},
  };
  for (const Case& c : cases) {
    platform::Command cmd("/bin/sh");
    cmd.args({"-c", c.script});
    auto out = rt.block_on(wait_managed_verb(std::move(cmd), "enroll", 20s));
    ASSERT_EQ(out.ok(), c.ok) << c.script;
    EXPECT_EQ(out.ok() ? *out : out.error().full(), c.text);
  }
}

}  // namespace
}  // namespace korvel::managed_runner
