// korvel.exe __run under wine as a user's console ends it: Ctrl+C, a closed
// console, a logoff. The events come as the console host sends them, a thread
// of the system's control routine started in the daemon's process.
#include <gtest/gtest.h>
#include <windows.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "cloud/credentials.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "ipc/pipe_squatter_test_util.h"
#include "testing/support/child_process.h"
#include "testing/support/console_event.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace daemon_win_test {
using korvel::testing::Child;
using korvel::testing::ChildStart;
using namespace std::chrono_literals;

std::filesystem::path daemon_exe() { return korvel::testing::built_program(KORVEL_BINARY); }

class DaemonConsole : public ::testing::Test {
 protected:
  // One runner with its credentials, so that __run has something to run;
  // offline, nothing reaches for the cloud.
  void SetUp() override {
    const config::Paths paths{dir_ / "cfg", dir_ / "data", dir_ / "data" / "runtime"};
    config::RunnerConfig r;
    r.name = "console";
    r.project_slug = "proj";
    r.runner_id = util::Uuid::new_v4();
    r.workspace.working_dir = dir_ / "work";
    std::filesystem::create_directories(r.workspace.working_dir);
    r.codex.binary = "korvel-test-no-such-agent";
    cloud::RunnerCredentialsFile file;
    file.runner.id = r.runner_id;
    file.runner.name = r.name;
    file.refresh.token = "rt_console";
    file.refresh.generation = 1;
    ASSERT_TRUE(
        cloud::write_runner_credentials(
            config::runner_credentials_path(config::runner_data_dir(paths, r.runner_id)), file)
            .ok());
    config::Config c = config::new_config("https://cloud.test");
    c.runner.push_back(std::move(r));
    std::filesystem::create_directories(paths.config_dir);
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
  ChildStart start(std::vector<std::string> words) const {
    return ChildStart{.program = daemon_exe(),
                      .args = std::move(words),
                      .set_env = {{"KORVEL_CONFIG_DIR", util::path_to_utf8(dir_ / "cfg")},
                                  {"KORVEL_DATA_DIR", util::path_to_utf8(dir_ / "data")}}};
  }
  // Until `status` reaches the daemon over its pipe; the bound only reports
  // a daemon that never came up.
  bool wait_until_serving() const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto status = korvel::testing::run_child(start({"status"}));
      if (status.out.find("daemon — ") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ::korvel::testing::TempDir dir_;
};

struct StopCase {
  unsigned long event;
  const char* logged;
};

TEST_F(DaemonConsole, EachConsoleEventStopsTheDaemonInOrderAndIsNamedInTheLog) {
  const StopCase cases[] = {
      {CTRL_C_EVENT, "Ctrl+C received"},
      {CTRL_BREAK_EVENT, "Ctrl+Break received"},
      {CTRL_CLOSE_EVENT, "console close received"},
      {CTRL_LOGOFF_EVENT, "logoff received"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.logged);
    Child daemon = Child::start(start({"__run", "--offline"}));
    ASSERT_TRUE(wait_until_serving());
    auto delivery = korvel::testing::ConsoleEvent::deliver(daemon.pid(), c.event);
    const korvel::testing::ChildResult ended = daemon.wait();
    EXPECT_NE(ended.err.find(c.logged), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("SIGHUP"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("signal watcher failed"), std::string::npos) << ended.err;
    // The drain and the stop ran: the daemon ended on its own, not ended by
    // the system halfway.
    EXPECT_EQ(ended.exit_code, 0u) << ended.err;
    // Its pipe is gone with it.
    auto after = korvel::testing::run_child(start({"status"}));
    EXPECT_NE(after.out.find("daemon: not reachable via IPC"), std::string::npos) << after.out;
  }
}

// As the logon task starts it: no standard error at all. The daemon writes
// its log to logs\daemon.log of its data folder, which the status names.
TEST_F(DaemonConsole, ADaemonStartedWithNoStandardErrorWritesItsLogFile) {
  ChildStart no_stderr = start({"__run", "--offline"});
  no_stderr.no_stderr = true;
  Child daemon = Child::start(no_stderr);
  ASSERT_TRUE(wait_until_serving());
  const std::filesystem::path log = dir_ / "data" / "logs" / "daemon.log";
  // While it runs: what it logged before it served is in the file already.
  const std::string running = korvel::testing::read_file(log);
  EXPECT_NE(running.find("starting daemon"), std::string::npos) << running.substr(0, 2000);
  auto delivery = korvel::testing::ConsoleEvent::deliver(daemon.pid(), CTRL_C_EVENT);
  const korvel::testing::ChildResult ended = daemon.wait();
  EXPECT_EQ(ended.exit_code, 0u);
  ASSERT_TRUE(std::filesystem::exists(log));
  const std::string text = korvel::testing::read_file(log);
  const std::string excerpt = text.substr(0, 2000);
  EXPECT_NE(text.find("starting daemon"), std::string::npos) << excerpt;
  EXPECT_NE(text.find("Ctrl+C received"), std::string::npos) << excerpt;
  // A file gets no colour.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << excerpt;
}

// Another program's instances of the daemon's pipe name beside the daemon's
// own, made again once met (which one an open meets is the system's
// choice): each status reaches the daemon or names the refusal, and never
// says the service may be stopped while the daemon runs.
TEST_F(DaemonConsole, StatusBesideAnotherProgramsPipeNamesTheRefusal) {
  Child daemon = Child::start(start({"__run", "--offline"}));
  ASSERT_TRUE(wait_until_serving());
  const config::Paths paths{dir_ / "cfg", dir_ / "data", dir_ / "data" / "runtime"};
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  std::vector<std::unique_ptr<ipc::testing::Squatter>> squatters;
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    std::erase_if(squatters, [](const auto& s) { return s->served(); });
    while (squatters.size() < 8)
      squatters.push_back(std::make_unique<ipc::testing::Squatter>(endpoint, false));
    auto status = korvel::testing::run_child(start({"status"}));
    EXPECT_EQ(status.out.find("service may be stopped"), std::string::npos) << status.out;
    if (status.out.find("daemon — ") != std::string::npos) continue;
    EXPECT_NE(status.out.find("daemon: not reachable via IPC (refusing the named pipe \\\\.\\pipe\\"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(fmt::format("the daemon of these folders is pid {}", daemon.pid())),
              std::string::npos)
        << status.out;
    ++refused;
  }
  EXPECT_GT(refused, 0) << "no status met another program's instance twice";
  squatters.clear();
  auto delivery = korvel::testing::ConsoleEvent::deliver(daemon.pid(), CTRL_C_EVENT);
  EXPECT_EQ(daemon.wait().exit_code, 0u);
}

}  // namespace daemon_win_test
}  // namespace korvel::cli
