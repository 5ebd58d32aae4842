// `korvel install | start | stop | restart | uninstall` with the direct service
// backend: real daemons (`korvel __run`) against the fake cloud program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "cli/e2e_test_util.h"
#include "cli/handler_support.h"
#include "config/credentials.h"
#include "ipc/daemon_probe.h"
#include "platform/daemon_process.h"
#include "testing/support/program_start.h"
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
  // Polls `done` for up to 15 s.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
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
  // It exited at once: no wait of 5 s is claimed.
  EXPECT_TRUE(report.starts_with(
      "Error: daemon restart did not complete cleanly: runner failed to come up\nDaemon exited "))
      << restarted.err;
  EXPECT_NE(report.find("s after restart without answering IPC.\nService state: failed\n\nservice "
                        "status:\nkorvel daemon (direct backend): failed"),
            std::string::npos)
      << restarted.err;
  // The reason is the daemon's own, from its log.
  EXPECT_NE(report.find("\nthe daemon's last error: Error: "), std::string::npos) << report;

  // A start whose daemon dies at once is no success either.
  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 1);
  EXPECT_TRUE(
      error_lines(started.err).starts_with("Error: the korvel daemon exited at once: Error: "))
      << started.err;
}

// A daemon killed with -9 leaves its pid file; the number then goes to some
// unrelated process, which may lead a session just as the daemon did.
TEST_F(ServiceE2E, AStalePidFileNamingAnUnrelatedProcessIsNeverTheDaemon) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  auto first = daemon_pid();
  ASSERT_TRUE(first);
  ::kill(-*first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !platform::process_running(*first); }));
  const pid_t stranger = korvel::testing::start_program(
      korvel::testing::ProgramStart{.argv = {"/usr/bin/setsid", "/bin/sleep", "300"}});
  ASSERT_TRUE(wait_until([&] { return ::getsid(stranger) == stranger; }));
  const fs::path pid_file = paths.runtime_dir / "daemon.pid";
  auto name_stranger = [&] {
    korvel::testing::write_file(pid_file, std::to_string(stranger) + "\n");
  };

  name_stranger();
  auto status = korvel({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find("active, pid"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("failed, not running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("daemon: not reachable via IPC"), std::string::npos) << status.out;

  name_stranger();
  auto stopped = korvel({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(platform::process_running(stranger));
  EXPECT_FALSE(daemon_pid());

  name_stranger();
  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 0) << started.err;
  auto second = daemon_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, stranger);
  EXPECT_EQ(ipc::locked_daemon_pid(config::ipc_socket_path(paths)), *second);
  EXPECT_TRUE(platform::process_running(stranger));

  ::kill(stranger, SIGKILL);
  int reaped = 0;
  ::waitpid(stranger, &reaped, 0);
}

// `korvel __run` typed by hand holds the folders: the service can neither
// stop it nor start a second daemon beside it, and says so.
TEST_F(ServiceE2E, ADaemonStartedByHandIsNamedNeitherStoppedNorDoubled) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  ASSERT_EQ(korvel({"stop"}).status, 0);
  const pid_t hand = korvel::testing::start_program(korvel::testing::ProgramStart{
      .argv = {KORVEL_BINARY, "--config-dir", paths.config_dir.string(), "--data-dir",
               paths.data_dir.string(), "__run"},
      .stdout_file = dir / "hand.log",
      .stderr_file = dir / "hand.log"});
  const fs::path endpoint = config::ipc_socket_path(paths);
  ASSERT_TRUE(wait_until([&] { return ipc::locked_daemon_pid(endpoint) == hand; }));
  const std::string who = std::to_string(hand);

  auto stopped = korvel({"stop"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(error_lines(stopped.err),
            report_of({"a daemon not started by the service runs as pid " + who +
                       "; stop it with `kill " + who + "`"}));
  EXPECT_TRUE(platform::process_running(hand));

  auto status = korvel({"status"});
  EXPECT_NE(status.out.find("a daemon not started by the service runs as pid " + who),
            std::string::npos)
      << status.out;

  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 1);
  EXPECT_NE(error_lines(started.err).find("another korvel daemon (pid " + who + ") already serves"),
            std::string::npos)
      << started.err;
  EXPECT_EQ(ipc::locked_daemon_pid(endpoint), hand);

  // A restart's daemon exits at once beside it: the report names the one in
  // the way instead of a runner that failed to come up for no reason given.
  auto restarted = korvel({"restart"});
  EXPECT_EQ(restarted.status, 1);
  EXPECT_TRUE(error_lines(restarted.err)
                  .starts_with("Error: daemon restart did not complete cleanly: runner failed to "
                               "come up: another korvel daemon (pid " +
                               who + ") already serves these folders ("))
      << restarted.err;
  EXPECT_EQ(ipc::locked_daemon_pid(endpoint), hand);

  ::kill(hand, SIGTERM);
  int reaped = 0;
  ::waitpid(hand, &reaped, 0);
}

// The daemons that serve this fixture's folders now, by what the kernel shows
// of every process: `korvel __run` with the fixture's data folder in its
// environment (the direct backend passes the folders so).
std::vector<pid_t> folder_daemons(const fs::path& data_dir) {
  const std::string mark = "KORVEL_DATA_DIR=" + data_dir.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args = korvel::testing::read_file(entry.path() / "cmdline");
    std::string env = korvel::testing::read_file(entry.path() / "environ");
    const bool runs = args.find(std::string("\0__run\0", 7)) != std::string::npos;
    const bool here =
        ("\0" + env).find(std::string("\0", 1) + mark + std::string("\0", 1)) != std::string::npos;
    if (runs && here && platform::process_running(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Commands of several users at once: each start, stop and restart reports
// what became of the daemon it acted on. Nothing here makes a daemon fail, so
// no command may say one exited or missed the cloud; the only failure a
// command may report is that another command stopped the service. Afterwards
// one daemon runs, the one status names, or none and status says inactive.
TEST_F(ServiceE2E, StartsStopsAndRestartsInParallelAgreeWithStatus) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  const char* more = std::getenv("KORVEL_SERVICE_RACE_COMMANDS");
  const int each = more ? std::max(1, std::atoi(more)) : 6;
  constexpr int kWorkers = 4;
  const std::vector<std::string> verbs{"start", "stop", "restart"};
  struct Verdict {
    std::string verb;
    test_util::Captured result;
  };
  std::vector<std::vector<Verdict>> verdicts(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        const std::string& verb = verbs[static_cast<std::size_t>(w + i) % verbs.size()];
        verdicts[static_cast<std::size_t>(w)].push_back({verb, korvel({verb})});
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& list : verdicts) {
    for (const auto& [verb, result] : list) {
      if (result.status == 0) continue;
      EXPECT_NE(error_lines(result.err).find("(another command stopped the service)"),
                std::string::npos)
          << "korvel " << verb << " exited " << result.status << ":\n"
          << result.out << error_lines(result.err);
    }
  }
  const std::vector<pid_t> running = folder_daemons(paths.data_dir);
  if (running.size() > 1) {
    ADD_FAILURE() << running.size() << " daemons serve the folders";
    // Not left to the next test: only the one the pid file names is ended by the fixture.
    for (pid_t pid : running) ::kill(-pid, SIGKILL);
    return;
  }
  auto status = korvel({"status"});
  if (running.empty()) {
    EXPECT_NE(status.out.find("korvel daemon (direct backend): inactive"), std::string::npos)
        << status.out;
  } else {
    EXPECT_NE(status.out.find("active, pid " + std::to_string(running[0]) + "\n"),
              std::string::npos)
        << status.out;
  }
}

// A command whose stop fails says so, exits 1 and changes nothing after it:
// the service stays (a later stop or uninstall still finds the daemon
// through it), and `remove --all` leaves the cloud runner, the token and the
// configuration the running daemon serves.
TEST_F(ServiceE2E, ACommandWhoseStopFailsKeepsEverythingAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> report_head;
    std::string rerun;
    std::string done_out;
  };
  const Case cases[] = {
      {{"uninstall"}, {}, "korvel uninstall", std::string("uninstalled ") + kDirect + "\n"},
      {{"remove", "--all"},
       {"korvel remove --all stopped at the service step; the cloud runners, the dev-machine "
        "token and the local configuration were not removed"},
       "korvel remove --all",
       std::string("uninstalled ") + kDirect +
           "\nlocal runner state removed.\nCloud runners deleted and dev-machine token "
           "revoked.\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rerun);
    sign_in();
    ASSERT_EQ(add_runner(fmt::format("bot{}", ++round)).status, 0);
    auto daemon = daemon_pid();
    ASSERT_TRUE(daemon);
    const std::string runner_id = saved().runner.at(0).runner_id.to_string();
    // A folder where the service's lock file belongs cannot be opened as one.
    const fs::path lock = paths.runtime_dir / ".service.lock";
    fs::remove(lock);
    fs::create_directory(lock);
    auto refused = korvel(c.args);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.out, "");
    std::vector<std::string> report = c.report_head;
    for (std::string line :
         {"the korvel daemon could not be stopped, so the service was left installed; run `" +
              c.rerun + "` again once the cause is fixed",
          "opening service lock \"" + lock.string() + "\"",
          std::string("Is a directory (os error 21)")})
      report.push_back(line);
    EXPECT_EQ(error_lines(refused.err), report_of(report));
    EXPECT_TRUE(platform::session_leader_running(*daemon));
    EXPECT_TRUE(fs::exists(paths.runtime_dir / "service.direct"));
    EXPECT_EQ(daemon_pid(), daemon);
    EXPECT_TRUE(fs::exists(config::config_toml_path(paths)));
    EXPECT_TRUE(cloud.requests("runner_delete").empty());
    EXPECT_TRUE(cloud.requests("auth_revoke").empty());
    EXPECT_EQ(saved().runner.at(0).runner_id.to_string(), runner_id);

    fs::remove(lock);
    auto done = korvel(c.args);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.done_out);
    EXPECT_FALSE(platform::process_running(*daemon));
    // The next case starts from a bare host.
    (void)korvel({"remove", "--all", "--local-only"});
    cloud.control("DELETE", "/__fake/requests");
  }
}

// A `korvel start` killed at any moment of its work (SIGKILL, or a SIGTERM it
// does not handle) leaves either no daemon or one the service recorded: the
// next stop ends whatever it started, and no daemon appears later.
TEST_F(ServiceE2E, AStartKilledAtAnyMomentLeavesNoDaemonTheStopCannotEnd) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  ASSERT_EQ(korvel({"stop"}).status, 0);
  const char* more = std::getenv("KORVEL_START_KILL_ROUNDS");
  const int rounds = more ? std::max(1, std::atoi(more)) : 16;
  for (int round = 0; round < rounds; ++round) {
    const int sig = round % 2 == 0 ? SIGKILL : SIGTERM;
    // Spread over the first 60 ms of the start, where it spawns and records.
    const auto delay = std::chrono::milliseconds((round * 37) % 61);
    const std::string what =
        fmt::format("round {}: signal {} after {} ms", round, sig, delay.count());
    const pid_t start = korvel::testing::start_program(korvel::testing::ProgramStart{
        .argv = {KORVEL_BINARY, "--config-dir", paths.config_dir.string(), "--data-dir",
                 paths.data_dir.string(), "start"},
        .set_env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                    {"KORVEL_SERVICE_BACKEND", "direct"}},
        .stdin_file = "/dev/null",
        .stdout_file = dir / "start.out",
        .stderr_file = dir / "start.err"});
    std::this_thread::sleep_for(delay);
    ::kill(start, sig);
    int reaped = 0;
    ::waitpid(start, &reaped, 0);

    auto stopped = korvel({"stop"});
    EXPECT_EQ(stopped.status, 0) << what << "\n" << stopped.err;
    // A daemon the start left unrecorded would run on: wait for none.
    if (!wait_until([&] { return folder_daemons(paths.data_dir).empty(); })) {
      ADD_FAILURE() << what << ": a daemon still runs after the stop: " << korvel({"status"}).out;
      for (pid_t pid : folder_daemons(paths.data_dir)) ::kill(-pid, SIGKILL);
      return;
    }
  }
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

// Ctrl+C as a terminal sends it: to the command's whole process group, at a
// random moment of a command that restarts the daemon, with the cloud slow to
// take the new daemon's session. Whatever the moment, the daemon runs
// afterwards or the service is plainly stopped with the sentence that starts
// it; never a daemon that "exited without being stopped", never two.
class InterruptE2E : public ServiceE2E {
 protected:
  struct Ended {
    int status = -1;      // the exit status
    bool killed = false;  // ended by the signal before it caught one
    std::string out, err;
  };
  Ended interrupted(std::vector<std::string> args, std::chrono::milliseconds after) {
    std::vector<std::string> argv{KORVEL_BINARY, "--config-dir", paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out_file = dir / "cmd.out", err_file = dir / "cmd.err";
    const pid_t pid = korvel::testing::start_program(
        {.argv = std::move(argv),
         .set_env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                     {"KORVEL_SERVICE_BACKEND", "direct"}},
         .stdin_file = "/dev/null",
         .stdout_file = out_file,
         .stderr_file = err_file,
         .own_group = true,
         .default_signals = true});
    std::this_thread::sleep_for(after);
    ::kill(-pid, SIGINT);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    Ended ended;
    ended.killed = WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT;
    ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ended.out = korvel::testing::read_file(out_file);
    ended.err = korvel::testing::read_file(err_file);
    return ended;
  }
};

TEST_F(InterruptE2E, ACtrlCAtAnyMomentOfARestartLeavesADaemonOrSaysItIsStopped) {
  sign_in();
  ASSERT_EQ(add_runner("bot").status, 0);
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "runner_session_open"},
                 {"times", 1000},
                 {"fault", {{"kind", "pass"}, {"delay_ms", 400}}}});
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 1500);
  const char* const commands[] = {"restart", "install", "runner add"};
  int added = 0;
  for (const char* command : commands) {
    for (int round = 0; round < 20; ++round) {
      const int after = moment(random);
      SCOPED_TRACE(fmt::format("{} round {}, Ctrl+C after {} ms", command, round, after));
      std::vector<std::string> args;
      if (std::string_view(command) == "restart") args = {"restart"};
      if (std::string_view(command) == "install") args = {"install", "--skip-linger"};
      if (std::string_view(command) == "runner add")
        args = {"runner",        "add",
                "--project",     "ENG",
                "--name",        fmt::format("more{}", ++added),
                "--working-dir", (dir / fmt::format("w{}", added)).string()};
      Ended ended = interrupted(args, std::chrono::milliseconds(after));
      // Ended before anything was stopped, or after the step it was in.
      EXPECT_TRUE(ended.killed || ended.status == 0 || ended.status == kInterruptedStatus)
          << ended.status << "\n"
          << ended.err;
      if (ended.status == kInterruptedStatus) {
        EXPECT_NE(ended.err.find("Interrupted: "), std::string::npos) << ended.err;
      }
      auto status = korvel({"status"});
      EXPECT_EQ(status.out.find("exited without being stopped"), std::string::npos) << status.out;
      const std::optional<pid_t> daemon = daemon_pid();
      if (daemon) {
        EXPECT_TRUE(platform::session_leader_running(*daemon)) << status.out;
      } else {
        EXPECT_NE(status.out.find("korvel daemon (direct backend): inactive"), std::string::npos)
            << status.out;
        EXPECT_NE(ended.err.find("`korvel start` starts it"), std::string::npos) << ended.err;
        ASSERT_EQ(korvel({"start"}).status, 0);
      }
      // One daemon serves the folders, once it is up: the service's.
      EXPECT_TRUE(wait_until([&] {
        return ipc::locked_daemon_pid(config::ipc_socket_path(paths)) ==
               std::optional<long>(daemon_pid());
      })) << status.out;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace service_e2e_t
}  // namespace korvel::cli::e2e
