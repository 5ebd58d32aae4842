#include "desktop/src/managed_runner/managed_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "desktop/src/managed_runner/desktop_lock.h"
#include "desktop/src/managed_runner/sign_out.h"
#include "ipc/ipc_test_util.h"
#include "oss/korvel-ipc/client.h"
#include "platform/daemon_process.h"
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
  // The daemon goes on logging by itself (its machine session retries), so
  // what tells a second daemon apart is a second start-up line.
  const auto starts = [&] {
    const std::string text = read_all(log);
    std::size_t n = 0;
    for (auto at = text.find("starting daemon"); at != std::string::npos;
         at = text.find("starting daemon", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(starts(), 1u);
  ASSERT_TRUE(start("acme").ok());
  EXPECT_EQ(starts(), 1u) << "a second daemon started";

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

// Who answers on the workspace's endpoint: its process id, or 0.
pid_t answering_pid(async::Runtime& rt, const ManagedPaths& paths) {
  auto conn = rt.block_on(desktop_ipc::ipc_connect(rt.get_executor(), daemon_endpoint(paths)));
  if (!conn.ok()) return 0;
  auto reply = rt.block_on(
      desktop_ipc::ipc_call(*conn, ipc::Request(ipc::request::StatusGet{}), async::Duration(5s)));
  return reply.ok() && std::holds_alternative<ipc::response::Status>(*reply)
             ? conn->stream().peer().pid
             : 0;
}

bool until_true(const std::function<bool()>& holds) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (holds()) return true;
  return holds();
}

// A desktop that died left its daemon running (it came from a build without
// the death signal, or had not ended yet): the next desktop's start adopts it
// rather than starting a second, and its stop ends it.
// A daemon left running is another desktop's for as long as that desktop
// runs: a start here neither adopts it nor starts a second, and a stop leaves
// it alone. Once its desktop is gone it is an orphan, which a start adopts
// and the stop ends.
TEST_F(ManagedDaemonTest, OnlyADaemonWhoseDesktopIsGoneIsAdoptedAndEndedByTheStop) {
  provision("acme");
  auto paths = resolve_workspace_paths(folders_, "acme");
  platform::Command run = managed_command(*paths, {"__run"});
  run.set_stdout(platform::Stdio::null())
      .set_stderr(platform::Stdio::append_to(tmp_ / "orphan.log"));
  auto orphan = platform::spawn(run, rt_.get_executor());
  ASSERT_TRUE(orphan.ok()) << orphan.error().full();
  const pid_t pid = orphan->pid();
  ASSERT_TRUE(until_true([&] { return answering_pid(rt_, *paths) == pid; }))
      << read_all(tmp_ / "orphan.log");

  // The other desktop: a second process holding the desktop's folders.
  const auto locked = tmp_ / "locked";
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto lock = take_desktop_lock(folders_);
    std::ofstream(locked) << (lock.ok() ? "ok" : lock.error().full());
    pause();
    _exit(0);
  }
  // Ended however the test ends, so a failed check leaves no copy behind.
  struct EndAtExit {
    pid_t pid;
    void end() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~EndAtExit() { end(); }
  } other_desktop{other};
  ASSERT_TRUE(until_true([&] { return !read_all(locked).empty(); }));
  ASSERT_EQ(read_all(locked), "ok");

  const Status refused = start("acme");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(),
            "another Korvel desktop (pid " + std::to_string(other) +
                ") manages the workspace daemons of " + folders_.app_data_dir.native());
  EXPECT_TRUE(slugs().empty());
  rt_.block_on(stop_managed_daemons(state_));
  EXPECT_EQ(answering_pid(rt_, *paths), pid) << "the stop ended a live desktop's daemon";

  other_desktop.end();
  const Status started = start("acme");
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_EQ(slugs(), std::vector<std::string>{"acme"});
  // No second daemon was started beside it.
  EXPECT_FALSE(std::filesystem::exists(paths->data_dir / "desktop-daemon.log"));
  EXPECT_EQ(answering_pid(rt_, *paths), pid);
  ASSERT_TRUE(start("acme").ok()) << "a repeat finds the adopted daemon running";

  rt_.block_on(stop_managed_daemons(state_));
  EXPECT_TRUE(slugs().empty());
  auto exited = rt_.block_on(orphan->wait_for(30s));
  ASSERT_TRUE(exited.ok());
  EXPECT_TRUE(exited->has_value()) << "the adopted daemon outlived the stop";
}

// A desktop killed outright takes its daemons with it.
TEST_F(ManagedDaemonTest, AKilledDesktopsDaemonEnds) {
  provision("acme");
  auto paths = resolve_workspace_paths(folders_, "acme");
  const auto started = tmp_ / "started";
  pid_t desktop = fork();
  ASSERT_GE(desktop, 0);
  if (desktop == 0) {
    async::Runtime rt(2);
    DaemonState state;
    Status s = rt.block_on(
        managed_start_daemon(state, folders_, "acme", {.attempts = 400, .pause = 50ms}));
    std::ofstream(started) << (s.ok() ? "ok" : s.error().full());
    pause();
    _exit(0);
  }
  ASSERT_TRUE(until_true([&] { return !read_all(started).empty(); }));
  ASSERT_EQ(read_all(started), "ok");
  const pid_t daemon = answering_pid(rt_, *paths);
  ASSERT_GT(daemon, 0);
  kill(desktop, SIGKILL);
  waitpid(desktop, nullptr, 0);
  const bool ended = until_true([&] { return !platform::process_running(daemon); });
  EXPECT_TRUE(ended) << "the daemon " << daemon << " outlived its desktop";
  // Only the clean-up of a failure already reported: a daemon gone since is fine.
  if (!ended) (void)platform::stop_process_group(daemon, platform::StopRequest::Kill);
}

// A daemon that gives up at once (its folders are taken, its configuration
// is refused) fails the start with its exit and its last word, at once.
TEST_F(ManagedDaemonTest, ADaemonThatExitsFailsTheStartWithItsLastLogLine) {
  std::filesystem::remove(tmp_ / "res" / "bin" / "korvel");
  testing::write_file(tmp_ / "res" / "bin" / "korvel",
                      "#!/bin/sh\ncase \"$1\" in\n  __managed) exit 0 ;;\n"
                      "  __run) echo 'starting' >&2; echo 'Error: another daemon serves these "
                      "folders' >&2; echo >&2; exit 1 ;;\n"
                      "esac\nexit 2\n");
  std::filesystem::permissions(tmp_ / "res" / "bin" / "korvel", std::filesystem::perms::owner_all);
  // Far more attempts than the exit needs: the start must not wait them out.
  const Status started = rt_.block_on(managed_start_daemon(
      state_, folders_, "acme", ReadinessOptions{.attempts = 400, .pause = 50ms}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().full(),
            "korvel __run exited (exit code 1): Error: another daemon serves these folders");
}

// The texts of a start whose children cannot be run.
TEST_F(ManagedDaemonTest, ChildrenThatCannotBeRun) {
  std::filesystem::remove(tmp_ / "res" / "bin" / "korvel");
  const Status started = start("acme");
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().full().starts_with("spawning managed path refresh: "))
      << started.error().full();

  // The rebind runs, the daemon log cannot be opened.
  testing::write_file(tmp_ / "res" / "bin" / "korvel", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(tmp_ / "res" / "bin" / "korvel", std::filesystem::perms::owner_all);
  auto paths = resolve_workspace_paths(folders_, "acme");
  std::filesystem::create_directories(paths->data_dir / "desktop-daemon.log");
  const Status no_log = start("acme");
  ASSERT_FALSE(no_log.ok());
  EXPECT_TRUE(no_log.error().full().starts_with("opening daemon log: ")) << no_log.error().full();
  EXPECT_TRUE(slugs().empty());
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
    auto out = rt.block_on(
        wait_managed_verb(std::move(cmd), "enroll", "spawning korvel __managed enroll", 20s));
    ASSERT_EQ(out.ok(), c.ok) << c.script;
    EXPECT_EQ(out.ok() ? *out : out.error().full(), c.text);
  }
}

}  // namespace
}  // namespace korvel::managed_runner
