// The daemons the process tests start end with the test binary, however it
// ends: one killed from outside (SIGKILL, which runs no destructor) leaves no
// `korvel __run` behind, re-parented to init, holding its folders and ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "testing/support/child_role.h"
#include "testing/support/program_start.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;

// A test binary of its own: starts a daemon on the folders it is given, says
// the daemon's pid in `pid_file`, and waits to be killed.
// args: config folder, data folder, runtime folder, scratch folder, pid file.
int hold_a_daemon(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  const config::Paths paths{args[0], args[1], args[2]};
  DaemonProcess daemon(paths, args[3], {"__run"}, {}, "held");
  if (daemon.pid() <= 0) return 3;
  {
    const std::string staged = args[4] + ".part";
    std::ofstream(staged) << daemon.pid() << "\n";
    std::filesystem::rename(staged, args[4]);
  }
  for (;;) ::pause();
}

const bool registered = testing::register_child_role("hold-a-daemon", hold_a_daemon);

std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// This process is the subreaper (the fixture's), so the daemon of a holder
// that died is re-parented here: its end can be waited for.
TEST_F(DaemonProcessTest, ADaemonEndsWithTheTestBinaryKilledFromOutside) {
  ASSERT_TRUE(registered);
  DaemonDirs dirs;
  const testing::MachineCredentials machine = cloud_->add_dev_machine();
  config::Config c = test::config_for(cloud_->base_url(), {});
  c.daemon.dev_machine_id = util::Uuid::parse(machine.dev_machine_id).value();
  c.cli = config::CliSection{};
  c.cli->token = machine.machine_token;
  test::save(dirs.paths, c);

  const std::filesystem::path pid_file = dirs.tmp / "daemon.pid";
  std::error_code ec;
  testing::ProgramStart start;
  start.argv = {std::filesystem::read_symlink("/proc/self/exe", ec).string()};
  ASSERT_FALSE(ec);
  for (std::string& a : testing::child_role_args(
           "hold-a-daemon",
           {dirs.paths.config_dir.string(), dirs.paths.data_dir.string(),
            dirs.paths.runtime_dir.string(), dirs.tmp.path().string(), pid_file.string()})) {
    start.argv.push_back(std::move(a));
  }
  start.stdin_file = "/dev/null";
  const pid_t holder = testing::start_program(start);

  std::optional<pid_t> daemon;
  ASSERT_TRUE(eventually_within([&] { return (daemon = pid_in(pid_file)).has_value(); }, 30s));
  // Up and serving: the daemon opened its machine session.
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return cloud_->machine(machine.dev_machine_id)->sessions_opened >= 1; }, 30s));

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  int status = 0;
  const bool ended =
      eventually_within([&] { return ::waitpid(*daemon, &status, WNOHANG) == *daemon; }, kStopWait);
  if (!ended) {
    ::kill(*daemon, SIGKILL);
    ::waitpid(*daemon, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the daemon outlived the test binary that started it";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace korvel::daemon
