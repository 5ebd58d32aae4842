#include "service/backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ipc/daemon_probe.h"
#include "platform/daemon_process.h"
#include "service/unit_file.h"
#include "testing/support/program_start.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::service {
namespace {

using korvel::testing::read_file;
using korvel::testing::write_file;

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Restores an environment variable at the end of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A systemctl that logs its arguments and answers from files in its folder:
// "fail-<verb>" holds the error text of a verb that fails; "state" the word
// is-active prints.
constexpr const char* kFakeSystemctl = R"sh(d=$(dirname "$0")
echo "$*" >> "$d/calls"
verb=$2
if [ -f "$d/fail-$verb" ]; then cat "$d/fail-$verb" >&2; exit 5; fi
case "$verb" in
  is-active) s=$(cat "$d/state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ]; exit $?;;
  status) echo "korvel.service - Korvel runner daemon"; echo "   Active: $(cat "$d/state" 2>/dev/null)"; exit 3;;
esac
exit 0
)sh";

class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir / "bin" / "systemctl", kFakeSystemctl);
    write_script(dir / "bin" / "loginctl", "echo \"loginctl $*\" >> \"$(dirname \"$0\")/calls\"\n");
    paths = config::Paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  }
  std::string calls() { return read_file(dir / "bin" / "calls"); }
  void fail(const std::string& verb, const std::string& text) {
    write_file(dir / "bin" / ("fail-" + verb), text + "\n");
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  korvel::testing::TempDir dir;
  ScopedEnv path_env{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};
  config::Paths paths;
  async::Runtime rt{2};
};

TEST_F(SystemdBackendTest, InstallWritesTheUnitAndEnablesIt) {
  auto backend = make_systemd_backend(paths, "/opt/korvel/korvel");
  EXPECT_FALSE(*run(backend->installed()));
  Status installed = run(backend->install());
  ASSERT_TRUE(installed.ok()) << installed.error().full();
  std::filesystem::path unit = dir / "xdg" / "systemd" / "user" / "korvel.service";
  EXPECT_EQ(read_file(unit), *render_unit_file("/opt/korvel/korvel", paths));
  EXPECT_TRUE(*run(backend->installed()));
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable korvel.service\n");
  EXPECT_EQ(backend->description(), "systemd user unit korvel.service");
}

TEST_F(SystemdBackendTest, CommandLinesAndWhatEachTolerates) {
  auto backend = make_systemd_backend(paths, "/opt/korvel/korvel");
  ASSERT_TRUE(run(backend->start()).ok());
  ASSERT_TRUE(run(backend->restart()).ok());
  ASSERT_TRUE(run(backend->keep_running_after_logout()).ok());
  EXPECT_EQ(calls(),
            "--user start korvel.service\n--user restart korvel.service\nloginctl "
            "enable-linger " +
                std::to_string(::getuid()) + "\n");

  // Stopping a unit systemd does not know is success; other failures are not.
  fail("stop", "Failed to stop korvel.service: Unit korvel.service not loaded.");
  EXPECT_TRUE(run(backend->stop()).ok());
  fail("stop", "Failed to stop korvel.service: Access denied");
  Status refused = run(backend->stop());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "systemctl failed: Failed to stop korvel.service: Access denied");

  fail("start", "Job for korvel.service failed.");
  Status start = run(backend->start());
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(), "systemctl failed: Job for korvel.service failed.");
}

TEST_F(SystemdBackendTest, StatusReportsTheStateWord) {
  auto backend = make_systemd_backend(paths, "/opt/korvel/korvel");
  for (const char* word : {"active", "inactive", "failed", "activating"}) {
    write_file(dir / "bin" / "state", std::string(word) + "\n");
    auto status = run(backend->status());
    ASSERT_TRUE(status.ok()) << status.error().full();
    EXPECT_EQ(status->state, word);
    EXPECT_EQ(status->text,
              std::string("korvel.service - Korvel runner daemon\n   Active: ") + word);
  }
  // A systemctl that cannot reach the user manager prints no state word.
  fail("is-active", "Failed to connect to bus: No such file or directory");
  auto unreachable = run(backend->status());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(),
            "systemctl failed: Failed to connect to bus: No such file or directory");
}

TEST_F(SystemdBackendTest, UninstallRemovesTheUnitAndToleratesAMissingOne) {
  auto backend = make_systemd_backend(paths, "/opt/korvel/korvel");
  ASSERT_TRUE(run(backend->install()).ok());
  auto removed = run(backend->uninstall());
  ASSERT_TRUE(removed.ok()) << removed.error().full();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "systemd" / "user" / "korvel.service"));
  fail("disable", "Failed to disable unit: Unit file korvel.service does not exist.");
  removed = run(backend->uninstall());
  ASSERT_TRUE(removed.ok()) << removed.error().full();
  EXPECT_FALSE(*removed);
}

TEST_F(SystemdBackendTest, TheBackendIsChosenByTheEnvironmentOrByAskingSystemd) {
  ::unsetenv("KORVEL_SERVICE_BACKEND");
  auto chosen = run(make_service_backend(paths, "/opt/korvel/korvel"));
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((*chosen)->name(), "systemd");
  EXPECT_NE(calls().find("--user show-environment"), std::string::npos);

  fail("show-environment", "Failed to connect to bus: No medium found");
  chosen = run(make_service_backend(paths, "/opt/korvel/korvel"));
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((*chosen)->name(), "direct");

  for (auto [value, name] : {std::pair{"systemd", "systemd"}, std::pair{"direct", "direct"}}) {
    ScopedEnv forced("KORVEL_SERVICE_BACKEND", value);
    chosen = run(make_service_backend(paths, "/opt/korvel/korvel"));
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ((*chosen)->name(), name);
  }
  ScopedEnv bad("KORVEL_SERVICE_BACKEND", "launchd");
  chosen = run(make_service_backend(paths, "/opt/korvel/korvel"));
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().message(),
            "unknown KORVEL_SERVICE_BACKEND value \"launchd\"; expected `systemd` or `direct`");
}

TEST_F(SystemdBackendTest, AMissingSystemctlIsReportedAsSuch) {
  ScopedEnv empty_path("PATH", (dir / "nothing").string());
  auto backend = make_systemd_backend(paths, "/opt/korvel/korvel");
  Status start = run(backend->start());
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(), "running systemctl");
}

// The direct backend with real processes: a script stands in for korvel and
// records the arguments and folders it was started with.
class DirectBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = config::Paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
    exe = dir / "bin" / "fake-korvel";
    // Like the daemon, it holds the folders' instance lock and records its pid.
    write_script(exe,
                 "exec 9>\"$KORVEL_DATA_DIR/runtime/daemon.lock\"\nflock -x 9\n"
                 "echo \"pid=$$\" > \"$KORVEL_DATA_DIR/runtime/daemon.instance\"\n"
                 "echo \"$$ $* $KORVEL_CONFIG_DIR $KORVEL_DATA_DIR\" >> \"" +
                     (dir / "starts").string() + "\"\necho \"daemon output\"\n" + body);
  }
  void TearDown() override {
    // Whatever a failed test left running.
    // Only the daemon its record identifies: a number left behind may belong
    // to another test's process by now.
    std::ifstream record(paths.runtime_dir / "daemon.pid");
    platform::ProcessIdentity daemon;
    if (record >> daemon.pid >> daemon.start_ticks >> daemon.boot_id)
      (void)platform::stop_identified_group(daemon, platform::StopRequest::Kill);
  }
  std::optional<pid_t> pid_file() {
    std::filesystem::path p = paths.runtime_dir / "daemon.pid";
    if (!std::filesystem::exists(p)) return std::nullopt;
    return static_cast<pid_t>(std::stol(read_file(p)));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
  // Whether the started daemon came as far as taking the folders' lock.
  bool serving(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (ipc::locked_daemon_pid(config::ipc_socket_path(paths)) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::unique_ptr<ServiceBackend> backend(std::chrono::milliseconds grace = kDirectStopGrace) {
    return make_direct_backend(paths, exe, grace);
  }

  korvel::testing::TempDir dir;
  std::string body = "exec sleep 300\n";
  config::Paths paths;
  std::filesystem::path exe;
  async::Runtime rt{2};
};

TEST_F(DirectBackendTest, StartRunsOneDetachedDaemonAndStopEndsIt) {
  auto b = backend();
  Status not_installed = run(b->start());
  ASSERT_FALSE(not_installed.ok());
  EXPECT_EQ(not_installed.error().message(),
            "the korvel service is not installed; run `korvel install` first");
  EXPECT_EQ(run(b->status())->state, "inactive");

  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto pid = pid_file();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(serving(*pid));
  EXPECT_TRUE(platform::session_leader_running(*pid));
  EXPECT_EQ(run(b->status())->state, "active");
  // A second start leaves the running daemon alone.
  ASSERT_TRUE(run(b->start()).ok());
  EXPECT_EQ(pid_file(), pid);

  // The start returns once the daemon runs, maybe before its first lines did.
  for (int i = 0; i < 500 && (read_file(dir / "starts").empty() ||
                              read_file(paths.data_dir / "logs" / "daemon.log").empty());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_FALSE(platform::process_running(*pid));
  EXPECT_FALSE(pid_file());
  EXPECT_EQ(run(b->status())->state, "inactive");
  // Stopping what does not run is success.
  EXPECT_TRUE(run(b->stop()).ok());

  std::string starts = read_file(dir / "starts");
  EXPECT_EQ(starts, std::to_string(*pid) + " __run " + paths.config_dir.string() + " " +
                        paths.data_dir.string() + "\n");
  // Its output went to the service log, appended.
  EXPECT_TRUE(korvel::testing::same_text(read_file(paths.data_dir / "logs" / "daemon.log"), "daemon output\n"));
}

TEST_F(DirectBackendTest, RestartGivesANewDaemon) {
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto first = pid_file();
  ASSERT_TRUE(first && serving(*first));
  ASSERT_TRUE(run(b->restart()).ok());
  auto second = pid_file();
  ASSERT_TRUE(second && serving(*second));
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(platform::process_running(*first));
  EXPECT_TRUE(platform::session_leader_running(*second));
  ASSERT_TRUE(run(b->stop()).ok());
}

TEST_F(DirectBackendTest, ADaemonThatIgnoresSigtermIsKilledWithItsGroup) {
  body = "trap '' TERM\nsleep 300 &\necho $! > \"" + (dir / "child").string() +
         "\"\nwhile :; do sleep 1; done\n";
  SetUp();
  auto b = backend(std::chrono::milliseconds(300));
  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto pid = pid_file();
  ASSERT_TRUE(pid && serving(*pid));
  while (!std::filesystem::exists(dir / "child") || read_file(dir / "child").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = static_cast<pid_t>(std::stol(read_file(dir / "child")));
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_FALSE(platform::process_running(*pid));
  // The group's SIGKILL was sent; the stop waits for the leader alone, so the
  // grandchild may take a moment to go.
  for (int i = 0; i < 500 && platform::process_running(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::process_running(child));
}

TEST_F(DirectBackendTest, ADaemonThatDiedIsReportedFailedAndStartsAgain) {
  body = "exit 1\n";
  SetUp();
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto pid = pid_file();
  ASSERT_TRUE(pid);
  while (platform::process_running(*pid))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto status = run(b->status());
  EXPECT_EQ(status->state, "failed");
  EXPECT_NE(status->text.find("exited without being stopped"), std::string::npos);
  ASSERT_TRUE(run(b->start()).ok());
  EXPECT_NE(pid_file(), pid);
}

// A pid file outlives a daemon killed with -9, and its number may go to an
// unrelated process that leads a session just as the daemon did.
TEST_F(DirectBackendTest, APidFileNamingAnUnrelatedSessionLeaderIsStale) {
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  pid_t stranger = korvel::testing::start_program(
      korvel::testing::ProgramStart{.argv = {"/usr/bin/setsid", "/bin/sleep", "300"}});
  for (int i = 0; i < 500 && ::getsid(stranger) != stranger; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(platform::session_leader_running(stranger));
  const std::filesystem::path pidfile = paths.runtime_dir / "daemon.pid";
  std::filesystem::create_directories(paths.runtime_dir);

  write_file(pidfile, std::to_string(stranger) + "\n");
  auto status = run(b->status());
  EXPECT_EQ(status->state, "failed");
  EXPECT_NE(status->text.find("not running: the pid file names pid " + std::to_string(stranger) +
                              ", which is not this folder's daemon"),
            std::string::npos)
      << status->text;
  EXPECT_EQ(status->text.find("exited"), std::string::npos) << status->text;

  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_TRUE(platform::process_running(stranger));
  EXPECT_FALSE(pid_file());

  write_file(pidfile, std::to_string(stranger) + "\n");
  ASSERT_TRUE(run(b->start()).ok());
  auto started = pid_file();
  ASSERT_TRUE(started);
  EXPECT_NE(*started, stranger);
  ASSERT_TRUE(serving(*started));
  EXPECT_EQ(run(b->status())->state, "active");
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_TRUE(platform::process_running(stranger));

  ::kill(stranger, SIGKILL);
  int reaped = 0;
  ::waitpid(stranger, &reaped, 0);
}

// Right after its start a daemon has done nothing yet: no lock, no record,
// and its command line may still read empty. The start it came from knows it
// all the same: a stop ends it instead of dropping the pid file beside it.
TEST_F(DirectBackendTest, ADaemonThatHasDoneNothingYetIsOursFromItsStart) {
  write_script(exe, "echo \"$$\" > \"" + (dir / "started").string() + "\"\nexec sleep 300\n");
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto pid = pid_file();
  ASSERT_TRUE(pid);
  EXPECT_EQ(run(b->daemon_pid()), std::optional<long>(*pid));
  EXPECT_EQ(run(b->status())->state, "active");
  // A second start does not start another beside it.
  ASSERT_TRUE(run(b->start()).ok());
  EXPECT_EQ(pid_file(), pid);
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_FALSE(platform::process_running(*pid));
  EXPECT_FALSE(pid_file());
}

// A record is the daemon's only while its id, start time and boot all match:
// the same id with another start or boot is some later process.
TEST_F(DirectBackendTest, ARecordNamesTheDaemonOnlyWithItsStartAndBoot) {
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  ASSERT_TRUE(run(b->start()).ok());
  auto pid = pid_file();
  ASSERT_TRUE(pid && serving(*pid));
  const std::filesystem::path pidfile = paths.runtime_dir / "daemon.pid";
  const std::string record = read_file(pidfile);
  auto now = platform::identify_process(*pid);
  ASSERT_TRUE(now);
  EXPECT_EQ(record, std::to_string(now->pid) + " " + std::to_string(now->start_ticks) + " " +
                        now->boot_id + "\n");
  struct Case {
    const char* name;
    std::string text;
    std::string state;
  } cases[] = {
      {"another start",
       std::to_string(*pid) + " " + std::to_string(now->start_ticks + 1) + " " + now->boot_id +
           "\n",
       "failed"},
      {"another boot", std::to_string(*pid) + " " + std::to_string(now->start_ticks) + " x\n",
       "failed"},
      // An older korvel wrote the id alone: the daemon's lock and record vouch for it.
      {"the id alone", std::to_string(*pid) + "\n", "active"},
      {"not a record", "a b\n", "inactive"},
  };
  for (const Case& c : cases) {
    write_file(pidfile, c.text);
    EXPECT_EQ(run(b->status())->state, c.state) << c.name;
    EXPECT_EQ(run(b->daemon_pid()).has_value(), c.state == "active") << c.name;
  }
  write_file(pidfile, cases[0].text);
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_TRUE(platform::process_running(*pid));
  EXPECT_FALSE(pid_file());

  write_file(pidfile, cases[2].text);
  ASSERT_TRUE(run(b->stop()).ok());
  EXPECT_FALSE(platform::process_running(*pid));
}

TEST_F(DirectBackendTest, AProgramThatCannotRunFailsTheStart) {
  exe = dir / "missing-korvel";
  auto b = backend();
  ASSERT_TRUE(run(b->install()).ok());
  Status started = run(b->start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "cannot start \"" + exe.string() + "\"");
  EXPECT_FALSE(pid_file());
}

TEST_F(DirectBackendTest, UninstallForgetsTheService) {
  auto b = backend();
  EXPECT_FALSE(*run(b->uninstall()));
  ASSERT_TRUE(run(b->install()).ok());
  EXPECT_TRUE(*run(b->installed()));
  EXPECT_TRUE(*run(b->uninstall()));
  EXPECT_FALSE(*run(b->installed()));
}

}  // namespace
}  // namespace korvel::service
