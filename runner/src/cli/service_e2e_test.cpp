// `korvel install | start | stop | restart | uninstall` with the direct service
// backend: real daemons (`korvel __run`) against the fake cloud program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "cli/e2e_test_util.h"
#include "config/credentials.h"
#include "platform/daemon_process.h"
#include "util/time.h"

namespace korvel::cli::e2e {
namespace service_e2e_t {

namespace fs = std::filesystem;

constexpr const char* kDirect = "korvel service (direct backend, no user service manager)";

class ServiceE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    fs::path agent = dir / "bin" / "codex";
    korvel::testing::write_file(agent, "#!/bin/sh\necho 1.0\n");
    ::chmod(agent.c_str(), 0755);
  }
  std::optional<pid_t> daemon_pid() {
    fs::path p = paths.runtime_dir / "daemon.pid";
    if (!fs::exists(p)) return std::nullopt;
    return static_cast<pid_t>(std::stol(korvel::testing::read_file(p)));
  }
  test_util::Captured add_runner(const std::string& name) {
    return korvel({"runner", "add", "--project", "ENG", "--name", name, "--working-dir",
                   (dir / name).string()});
  }
  std::string connected(const std::string& runners) {
    return runners + " — connected to " + cloud.url();
  }
};

TEST_F(ServiceE2E, InstallOnAnUnconfiguredHostOnlyWritesTheService) {
  auto install = korvel({"install"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, std::string("installed ") + kDirect +
                             "\nService unit written.\n\nThis machine is not configured yet. "
                             "Next:\n  korvel auth login --url <URL>\n  korvel runner add "
                             "--project <PROJECT>\n\n");
  EXPECT_FALSE(daemon_pid());
  // Installing twice replaces the first.
  EXPECT_EQ(korvel({"install", "--skip-linger"}).out, install.out);
}

TEST_F(ServiceE2E, TheWholeLifecycleOfTheDaemon) {
  sign_in();
  auto added = add_runner("bot");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find(std::string("installing service so the daemon starts "
                                       "automatically.\ninstalled ") +
                           kDirect + "\n"),
            std::string::npos)
      << added.out;
  auto first = daemon_pid();
  ASSERT_TRUE(first);
  EXPECT_TRUE(platform::session_leader_running(*first));

  // Restart stops the daemon and waits for a new one that reached the cloud.
  auto restarted = korvel({"restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "restarting daemon...\ndaemon restarted (" + connected("bot") + ").\n");
  EXPECT_NE(restarted.err.find("starting runner service\nwaiting up to 5s for daemon IPC\n"),
            std::string::npos)
      << restarted.err;
  auto second = daemon_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(platform::process_running(*first));

  auto stopped = korvel({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_FALSE(platform::process_running(*second));
  EXPECT_FALSE(daemon_pid());
  EXPECT_EQ(korvel({"stop"}).status, 0);

  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "");
  auto third = daemon_pid();
  ASSERT_TRUE(third);
  EXPECT_TRUE(platform::session_leader_running(*third));

  // A host with runners counts as configured once its connection credentials
  // exist (or its [cli] token is a machine token).
  auto unconfigured = korvel({"install", "--skip-linger"});
  EXPECT_EQ(unconfigured.status, 0) << unconfigured.err;
  EXPECT_NE(unconfigured.out.find("This machine is not configured yet."), std::string::npos);
  EXPECT_EQ(daemon_pid(), third);
  config::Credentials creds;
  creds.connection_id = util::Uuid::new_v4();
  creds.issued_at = util::system_clock().now();
  ASSERT_TRUE(config::save_credentials(paths, creds).ok());
  auto install = korvel({"install", "--skip-linger"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, std::string("installed ") + kDirect +
                             "\n\nService unit refreshed and daemon restarted.\n\n");
  auto fourth = daemon_pid();
  ASSERT_TRUE(fourth);
  EXPECT_NE(*fourth, *third);

  auto uninstall = korvel({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, std::string("uninstalled ") + kDirect + "\n");
  EXPECT_FALSE(platform::process_running(*fourth));
  auto again = korvel({"uninstall"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  auto not_installed = korvel({"start"});
  EXPECT_EQ(not_installed.status, 1);
  EXPECT_EQ(error_lines(not_installed.err),
            report_of({"the korvel service is not installed; run `korvel install` first"}));
}

TEST_F(ServiceE2E, AConfigChangeBringsTheNewRunnerUp) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  auto first = daemon_pid();
  // A later runner reloads the service: a new daemon that serves both.
  auto second_add = add_runner("bot2");
  ASSERT_EQ(second_add.status, 0) << second_add.err;
  EXPECT_EQ(second_add.out.find("did not complete cleanly"), std::string::npos) << second_add.out;
  auto second = daemon_pid();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto restarted = korvel({"restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "restarting daemon...\ndaemon restarted (" +
                               connected("2 runners (bot, bot2)") + ").\n");
}

TEST_F(ServiceE2E, ARestartWhoseDaemonNeverAnswersFails) {
  // Installed, but config.toml does not load: the daemon refuses to run.
  ASSERT_EQ(korvel({"install"}).status, 0);
  korvel::testing::write_file(config::config_toml_path(paths), "this is not toml = = =\n");
  auto restarted = korvel({"restart"});
  EXPECT_EQ(restarted.status, 1);
  EXPECT_EQ(restarted.out, "restarting daemon...\n");
  std::string report = error_lines(restarted.err);
  EXPECT_TRUE(report.starts_with(
      "Error: daemon restart did not complete cleanly: runner failed to come up\nDaemon did not "
      "answer IPC within 5s after restart.\nService state: failed\n\nservice status:\nkorvel "
      "daemon (direct backend): failed"))
      << restarted.err;
}

TEST_F(ServiceE2E, ARestartReinstallsAMissingService) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  ASSERT_EQ(korvel({"uninstall"}).status, 0);
  auto restarted = korvel({"restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, std::string("restarting daemon...\ninstalled ") + kDirect +
                               "\ndaemon restarted (" + connected("bot") + ").\n");
  EXPECT_NE(restarted.err.find("rewrote missing service unit\nstarting runner service\n"),
            std::string::npos)
      << restarted.err;
}

}  // namespace service_e2e_t
}  // namespace korvel::cli::e2e
