// korvel.exe __run under wine as a user's console ends it: Ctrl+C, a closed
// console, a logoff. The events come as the console host sends them, a thread
// of the system's control routine started in the daemon's process.
#include <gtest/gtest.h>
#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "cloud/credentials.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "ipc/endpoint.h"
#include "ipc/pipe_squatter_test_util.h"
#include "platform/file_lock.h"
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

// As the logon task starts it (a console of its own and no standard error),
// and as a program started detached with no standard handle at all (its C
// runtime's stderr then has no descriptor): the daemon writes its log to
// logs\daemon.log of its data folder, which the status names.
TEST_F(DaemonConsole, ADaemonStartedWithNoStandardErrorWritesItsLogFile) {
  const std::filesystem::path log = dir_ / "data" / "logs" / "daemon.log";
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached, no standard handles" : "own console, no standard error");
    std::filesystem::remove(log);
    ChildStart bare = start({"__run", "--offline"});
    bare.no_stderr = true;
    bare.no_standard_handles = detached;
    Child daemon = Child::start(bare);
    ASSERT_TRUE(wait_until_serving());
    // While it runs: what it logged before it served is in the file already.
    const std::string running = korvel::testing::read_file(log);
    EXPECT_NE(running.find("starting daemon"), std::string::npos) << running.substr(0, 2000);
    // A file gets no colour.
    EXPECT_EQ(running.find('\x1b'), std::string::npos) << running.substr(0, 2000);
    // With no console there is no console event to stop it by: the test ends it.
    if (detached) continue;
    auto delivery = korvel::testing::ConsoleEvent::deliver(daemon.pid(), CTRL_C_EVENT);
    const korvel::testing::ChildResult ended = daemon.wait();
    EXPECT_EQ(ended.exit_code, 0u);
    const std::string text = korvel::testing::read_file(log);
    EXPECT_NE(text.find("Ctrl+C received"), std::string::npos) << text.substr(0, 2000);
  }
}

// A client asking whether a daemon runs takes the instance lock for a
// moment (Windows names no holder of a lock), as restart, start and an open
// TUI do every 50 ms while a daemon starts: starts beside a loop of such
// probes are each the folders' daemon, never refused.
TEST_F(DaemonConsole, StartsBesideAProbeLoopAreNeverRefused) {
  const config::Paths paths{dir_ / "cfg", dir_ / "data", dir_ / "data" / "runtime"};
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  std::filesystem::create_directories(paths.runtime_dir);
  std::atomic<bool> stop = false;
  std::thread prober([&] {
    auto lock = platform::FileLock::open(ipc::ipc_instance_lock_file(endpoint));
    if (!lock.ok()) return;
    while (!stop) {
      Result<bool> taken = lock->try_lock();
      if (taken.ok() && *taken) lock->unlock();
    }
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Child daemon = Child::start(start({"__run", "--offline"}));
    // Once its record names it, it holds the folders: a refused one exits
    // without writing it.
    while (ipc::read_daemon_instance(endpoint).pid != static_cast<long>(daemon.pid()) &&
           !daemon.ended(20)) {
    }
    auto delivery = korvel::testing::ConsoleEvent::deliver(daemon.pid(), CTRL_C_EVENT);
    const korvel::testing::ChildResult ended = daemon.wait();
    EXPECT_EQ(ended.err.find("already serves these folders"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.exit_code, 0u) << ended.err;
  }
  stop = true;
  prober.join();
}

// After a kill -9 of a daemon its record names a pid that belongs to nothing
// (or to another program by now) until the next daemon has written its own:
// a second daemon refused meanwhile names only a pid that runs korvel and
// holds the folders.
TEST_F(DaemonConsole, ARefusalNamesOnlyTheDaemonThatHoldsTheFolders) {
  const config::Paths paths{dir_ / "cfg", dir_ / "data", dir_ / "data" / "runtime"};
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  unsigned long dead = 0;
  {
    Child killed = Child::start(start({"__run", "--offline"}));
    ASSERT_TRUE(wait_until_serving());
    dead = killed.pid();
  }  // ended as by kill -9
  Child holder = Child::start(start({"__run", "--offline"}));
  ASSERT_TRUE(wait_until_serving());
  struct Case {
    const char* what;
    long recorded;
    std::string named;
  };
  std::vector<Case> cases = {
      {"its own record", static_cast<long>(holder.pid()),
       fmt::format("another korvel daemon (pid {})", holder.pid())},
      {"a record naming a program that is not korvel",
       static_cast<long>(::GetCurrentProcessId()), "another korvel daemon (starting)"},
  };
  // Unless the system handed the holder the dead one's number.
  if (dead != holder.pid())
    cases.push_back({"the record of the daemon killed", static_cast<long>(dead),
                     "another korvel daemon (starting)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::DaemonInstance record;
    record.pid = c.recorded;
    ASSERT_TRUE(ipc::write_daemon_instance(endpoint, record).ok());
    const auto second = korvel::testing::run_child(start({"__run", "--offline"}));
    EXPECT_EQ(second.exit_code, 1u);
    EXPECT_NE(second.err.find(c.named + " already serves these folders"), std::string::npos)
        << second.err;
  }
  auto delivery = korvel::testing::ConsoleEvent::deliver(holder.pid(), CTRL_C_EVENT);
  EXPECT_EQ(holder.wait().exit_code, 0u);
}

// A daemon started by hand holds the folders: a restart of the scheduled
// task (here a stand-in schtasks.exe, first on PATH, that does nothing)
// cannot start the task's daemon beside it, and says which one is in the way.
TEST_F(DaemonConsole, RestartNamesADaemonStartedByHandThatHoldsTheFolders) {
  const std::filesystem::path tools = dir_ / "tools";
  std::filesystem::create_directories(tools);
  std::filesystem::copy_file(korvel::testing::built_program(KORVEL_FAKE_TOOL),
                             tools / "schtasks.exe");
  Child by_hand = Child::start(start({"__run", "--offline"}));
  ASSERT_TRUE(wait_until_serving());
  ChildStart restart = start({"restart"});
  const char* path = std::getenv("PATH");
  restart.set_env.push_back({"PATH", util::path_to_utf8(tools) + ";" + (path ? path : "")});
  const korvel::testing::ChildResult done = korvel::testing::run_child(restart);
  EXPECT_EQ(done.exit_code, 1u) << done.out;
  EXPECT_NE(done.err.find(fmt::format("another korvel daemon (pid {}) already serves these folders",
                                      by_hand.pid())),
            std::string::npos)
      << done.err << done.out;
  auto delivery = korvel::testing::ConsoleEvent::deliver(by_hand.pid(), CTRL_C_EVENT);
  EXPECT_EQ(by_hand.wait().exit_code, 0u);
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
