// The daemon as a real process against the fake cloud, where what is tested is
// the link between them: local link requests over the socket, token refreshes
// against a cloud whose clock or tokens misbehave, a disk that refuses the
// credentials file, a second daemon with the same machine identity, stops at
// bad moments.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/credentials.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;

class LinkProcessTest : public DaemonProcessTest {
 protected:
  LinkProcessTest() : DaemonProcessTest(/*adopt_orphans=*/false) {}

  bool session_open(const std::string& id, std::size_t opened) {
    const auto v = cloud_->runner(id);
    return v && v->sessions_opened == opened && v->session_id.has_value() &&
           !v->last_heartbeat.is_null();
  }

  DaemonDirs dirs_;
};

// A daemon that serves only its machine session has no link of its own to
// close: runner_disconnect over its socket stops it.
TEST_F(LinkProcessTest, DisconnectOverTheSocketStopsADaemonWithoutRunners) {
  const testing::MachineCredentials machine = cloud_->add_dev_machine();
  config::Config c = test::config_for(cloud_->base_url(), {});
  c.daemon.dev_machine_id = util::Uuid::parse(machine.dev_machine_id).value();
  c.cli = config::CliSection{};
  c.cli->token = machine.machine_token;
  test::save(dirs_.paths, c);

  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return cloud_->machine(machine.dev_machine_id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  const auto reply = call_over_ipc(dirs_.paths, ipc::request::RunnerDisconnect{});
  ASSERT_TRUE(reply) << daemon.log();
  EXPECT_EQ(ipc::result_name(*reply), "ack");
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
  EXPECT_NE(daemon.log().find("shutdown requested via IPC"), std::string::npos) << daemon.log();
}

// What the cloud says in a failed reply reaches daemon.log, which people read
// with `tail -f` in a terminal: none of its control characters are written raw.
TEST_F(LinkProcessTest, ACloudReplyWithControlCharactersReachesTheLogEscaped) {
  const testing::MachineCredentials machine = cloud_->add_dev_machine();
  config::Config c = test::config_for(cloud_->base_url(), {});
  c.daemon.dev_machine_id = util::Uuid::parse(machine.dev_machine_id).value();
  c.cli = config::CliSection{};
  c.cli->token = machine.machine_token;
  test::save(dirs_.paths, c);
  const std::string hostile =
      "down\x1b]0;OWNED\x07\x1b[2J\xC2\x9B"
      "31m\x7f\r\nINFO forged";
  cloud_->inject_fault(testing::Endpoint::MachinePoll, testing::Fault::respond(500, hostile), 2);

  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return daemon.log().find("machine poll failed") != std::string::npos; }, 20s))
      << daemon.log();
  const auto reply = call_over_ipc(dirs_.paths, ipc::request::RunnerDisconnect{});
  ASSERT_TRUE(reply) << daemon.log();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("down\\u{1b}]0;OWNED\\u{7}\\u{1b}[2J\\u{9b}31m\\u{7f}\\u{d}\\u{a}INFO forged"),
            std::string::npos)
      << log;
  for (char ch : log) {
    const auto b = static_cast<unsigned char>(ch);
    ASSERT_TRUE(b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7F)) << int(b) << " in " << log;
  }
  EXPECT_EQ(log.find("\xC2\x9B"), std::string::npos) << log;
}

// A reconnect asked right after a disconnect, while the session is still
// closing, is not lost: the runner ends up connected, as last asked.
TEST_F(LinkProcessTest, AReconnectRightAfterADisconnectOpensTheSessionAgain) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();

  // The close of the first session is held up a little in the cloud, so the
  // reconnect surely comes while the session loop is still closing.
  testing::Fault slow_close;
  slow_close.kind = testing::Fault::Kind::Pass;
  slow_close.delay = 300ms;
  cloud_->inject_fault(testing::Endpoint::RunnerSessionClose, slow_close);
  const auto down = call_over_ipc(dirs_.paths, ipc::request::RunnerDisconnect{});
  const auto up = call_over_ipc(dirs_.paths, ipc::request::RunnerReconnect{});
  ASSERT_TRUE(down && up) << daemon.log();
  EXPECT_EQ(ipc::result_name(*up), "ack");
  EXPECT_TRUE(cloud_->wait_until([&] { return session_open(id, 2); }, 20s)) << daemon.log();
  EXPECT_TRUE(status_shows(dirs_.paths, 1, true, 20s)) << daemon.log();

  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

#ifndef _WIN32
// The folder a test mounts something on for its own use, unmounted (lazily,
// so a process still inside cannot keep it) when the test ends.
class OwnMount {
 public:
  explicit OwnMount(std::filesystem::path at) : at_(std::move(at)) {}
  ~OwnMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  OwnMount(const OwnMount&) = delete;
  OwnMount& operator=(const OwnMount&) = delete;
  // errno of the mount, 0 on success.
  int tmpfs(const std::string& options) {
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) return errno;
    mounted_ = true;
    return 0;
  }
  int bind_read_only() {
    if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    mounted_ = true;
    return remount(true);
  }
  int remount(bool read_only) {
    const unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    return ::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) == 0 ? 0 : errno;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

std::string file_token(const std::filesystem::path& credentials) {
  auto file = cloud::read_runner_credentials(credentials);
  return file.ok() ? file->refresh.token : std::string();
}

#endif

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The runner's folder refuses the rotated token (a full disk, a read-only
// folder) during a refresh the cloud has accepted: the runner goes on with
// the new pair from memory, refreshes again with it, and once the folder
// takes writes again its credentials file holds the pair in use.
TEST_F(LinkProcessTest, ARefreshWhoseSaveFailsKeepsTheRunnerAndIsSavedOnceTheDiskIsBack) {
#ifdef _WIN32
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kMounts);
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a full or read-only folder needs root";
  struct Case {
    const char* what;
    bool read_only;
  };
  for (const Case c : {Case{"a full disk", false}, Case{"a read-only folder", true}}) {
    SCOPED_TRACE(c.what);
    DaemonDirs dirs;
    const auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
    const std::string id = a.runner_id.to_string();
    const std::filesystem::path folder = config::runner_data_dir(dirs.paths, a.runner_id);
    const std::filesystem::path credentials = config::runner_credentials_path(folder);
    const std::string written = testing::read_file(credentials);
    OwnMount mount(folder);
    const std::filesystem::path filler = folder / "filler";
    if (c.read_only) {
      // What a runner's folder holds once it has run: the start makes it.
      std::filesystem::create_directories(folder / "history" / "runs");
      std::filesystem::create_directories(folder / "logs");
      const int failed = mount.bind_read_only();
      if (failed == EPERM) GTEST_SKIP() << "this host refuses mounts";
      ASSERT_EQ(failed, 0) << std::strerror(failed);
    } else {
      const int failed = mount.tmpfs("size=64k,mode=0700");
      if (failed == EPERM) GTEST_SKIP() << "this host refuses mounts";
      ASSERT_EQ(failed, 0) << std::strerror(failed);
      testing::write_file(credentials, written);
      ::chmod(credentials.c_str(), 0600);
      // Whatever room is left goes to a file of the test's own.
      std::FILE* f = std::fopen(filler.c_str(), "w");
      ASSERT_NE(f, nullptr);
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }

    DaemonProcess daemon(dirs, {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();
    EXPECT_NE(file_token(credentials), cloud_->runner(id)->refresh_token)
        << "the folder took the write it was to refuse";
    // A second refresh presents the pair the first one gave.
    cloud_->expire_access_tokens(id);
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->refreshes >= 2; }, 20s))
        << daemon.log();

    if (c.read_only) {
      ASSERT_EQ(mount.remount(false), 0);
    } else {
      std::filesystem::remove(filler);
    }
    EXPECT_TRUE(cloud_->wait_until(
        [&] { return file_token(credentials) == cloud_->runner(id)->refresh_token; }, 30s))
        << daemon.log();
    EXPECT_TRUE(status_shows(dirs.paths, 1, true, 20s)) << daemon.log();
    EXPECT_FALSE(cloud_->runner(id)->revoked);
    const std::string log = daemon.log();
    EXPECT_EQ(count_of(log, "could not save the runner's rotated token to " + credentials.string()),
              1u)
        << log;
    EXPECT_EQ(log.find("refresh_token_replayed"), std::string::npos) << log;
    daemon.stop();
    ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
  }
#endif
}

// A local clock two hours ahead of the cloud's, one-hour tokens: every token
// would look expired on arrival by the local clock. Its life is taken from
// the cloud's reply instead: one refresh, however many polls.
TEST_F(LinkProcessTest, ALocalClockHoursAheadOfTheCloudsMakesNoRefreshLoop) {
  cloud_->set_clock_offset(-std::chrono::hours(2));
  cloud_->set_access_token_ttl(std::chrono::hours(1));
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();
  const std::size_t polls = cloud_->request_count(testing::Endpoint::RunnerPoll);
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return cloud_->request_count(testing::Endpoint::RunnerPoll) >= polls + 8; }, 30s))
      << daemon.log();
  EXPECT_EQ(cloud_->runner(id)->refreshes, 1u) << daemon.log();
  EXPECT_EQ(count_of(daemon.log(), "the local clock differs from the cloud's by 72"), 1u)
      << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

// The reply to a refresh the cloud answered is lost: the retry presents the
// spent token and the runner ends for good. The status and the log say what
// the user can do about it.
TEST_F(LinkProcessTest, ALostRefreshReplyEndsTheRunnerWithWhatToDo) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  testing::Fault lost;
  lost.kind = testing::Fault::Kind::Drop;
  lost.after_handling = true;
  cloud_->inject_fault(testing::Endpoint::RunnerRefresh, lost);
  DaemonProcess daemon(dirs_, {"__run"});
  const std::string hint =
      "re-enroll this runner: korvel runner remove alpha, then korvel runner add --project proj "
      "--name alpha (its refresh token was already used)";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string shown;
  while (std::chrono::steady_clock::now() < deadline) {
    DaemonProcess status(dirs_, {"status"}, {}, "status");
    ASSERT_EQ(status.wait(20s), std::optional<int>(0)) << status.log();
    shown = status.output();
    if (shown.find(hint) != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(shown.find("alpha — ENDED project=proj (auth: refresh_token_replayed; " + hint + ")"),
            std::string::npos)
      << shown << daemon.log();
  EXPECT_NE(daemon.log().find("runner alpha ended: auth: refresh_token_replayed; " + hint),
            std::string::npos)
      << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

// A cloud that restarted without its tokens answers the runner's poll with a
// 401 code the client has no name for: one refresh and a new session, at
// once, instead of retrying the dead token until its local expiry.
TEST_F(LinkProcessTest, APollRefusedWithAnUnknownCodeRefreshesAndReopensAtOnce) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();
  cloud_->forget_access_tokens(id);
  EXPECT_TRUE(cloud_->wait_until(
      [&] { return cloud_->runner(id)->refreshes == 2 && session_open(id, 2); }, 20s))
      << daemon.log();
  // The new session is served.
  const util::Uuid stray = util::Uuid::new_v4();
  cloud_->push_server_message(id, {{"type", "cancel"}, {"run_id", stray.to_string()}});
  EXPECT_TRUE(cloud_->wait_until(
      [&] {
        for (const auto& p : cloud_->runner_posts()) {
          if (p.action == "cancelled" && p.run_id == stray.to_string()) return true;
        }
        return false;
      },
      10s))
      << daemon.log();
  EXPECT_EQ(cloud_->runner(id)->refreshes, 2u);
  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

// A stop while the runner handles a message (its answer still on its way,
// the cloud slow to take it): the handling ends and its acknowledgement goes
// out before the daemon exits, so the restarted daemon is not offered the
// message again and does not handle it twice.
TEST_F(LinkProcessTest, AMessageHandledJustBeforeAStopIsNotHandledAgainAfterTheRestart) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const util::Uuid stray = util::Uuid::new_v4();
  auto answered = [&] {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts()) {
      n += p.action == "cancelled" && p.run_id == stray.to_string();
    }
    return n;
  };
  {
    DaemonProcess daemon(dirs_, {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();
    // Polls are held long, so the acknowledgement of what comes next would
    // ride only on a poll after the stop.
    cloud_->set_poll_hold(20s);
    cloud_->set_fault(testing::Endpoint::RunAction,
                      testing::Fault::delay_by(500ms).for_action("cancelled"));
    cloud_->push_server_message(id, {{"type", "cancel"}, {"run_id", stray.to_string()}});
    // The answer has reached the cloud, which has not replied yet.
    ASSERT_TRUE(cloud_->wait_for_requests(testing::Endpoint::RunAction, 1, 20s)) << daemon.log();
    daemon.stop();
    ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
  }
  EXPECT_EQ(answered(), 1u);
  EXPECT_TRUE(cloud_->runner(id)->unacked.empty());
  cloud_->set_poll_hold(500ms);
  DaemonProcess again(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 2); }, 20s)) << again.log();
  // A few polls of the new session, each of which would have carried the
  // message again.
  const std::size_t polls = cloud_->request_count(testing::Endpoint::RunnerPoll);
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return cloud_->request_count(testing::Endpoint::RunnerPoll) >= polls + 3; }, 20s));
  EXPECT_EQ(answered(), 1u) << again.log();
  again.stop();
  ASSERT_EQ(again.wait(15s), std::optional<int>(0)) << again.log();
}

// Two daemons in two data folders with one machine identity (a home folder
// synced to a second machine, a cloned VM): their machine sessions evict each
// other, each backs off and says so once, instead of opening without pause.
TEST_F(LinkProcessTest, TwoDaemonsWithOneMachineIdentityBackOffInsteadOfEvictingWithoutPause) {
  const testing::MachineCredentials machine = cloud_->add_dev_machine();
  DaemonDirs other;
  for (const DaemonDirs* d : {&dirs_, &other}) {
    config::Config c = test::config_for(cloud_->base_url(), {});
    c.daemon.dev_machine_id = util::Uuid::parse(machine.dev_machine_id).value();
    c.cli = config::CliSection{};
    c.cli->token = machine.machine_token;
    test::save(d->paths, c);
  }
  DaemonProcess first(dirs_, {"__run"}, {}, "first");
  DaemonProcess second(other, {"__run"}, {}, "second");
  const std::string warning = "another process holds this machine's control session";
  EXPECT_TRUE(cloud_->wait_until(
      [&] {
        return first.log().find(warning) != std::string::npos &&
               second.log().find(warning) != std::string::npos;
      },
      30s))
      << first.log() << second.log();
  // Reopening at once, the two made hundreds of opens by now.
  EXPECT_LE(cloud_->machine(machine.dev_machine_id)->sessions_opened, 10u);
  EXPECT_EQ(count_of(first.log(), warning), 1u);
  first.stop();
  second.stop();
  EXPECT_EQ(first.wait(15s), std::optional<int>(0)) << first.log();
  EXPECT_EQ(second.wait(15s), std::optional<int>(0)) << second.log();
}

// A daemon killed leaves its socket file; the next one, started with another
// $XDG_RUNTIME_DIR, binds elsewhere. A client whose environment still points
// at the stale file finds the daemon that runs.
TEST_F(LinkProcessTest, AStaleSocketFileDoesNotHideTheRunningDaemon) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kSocketFile);
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::filesystem::path first_runtime = dirs_.tmp / "xdg-first";
  const std::filesystem::path second_runtime = dirs_.tmp / "xdg-second";
  for (const auto& d : {first_runtime, second_runtime}) {
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
  }
  {
    DaemonProcess killed(dirs_, {"__run"}, {"XDG_RUNTIME_DIR=" + first_runtime.string()}, "killed");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << killed.log();
    killed.kill();
    ASSERT_TRUE(killed.wait(10s));
  }
  DaemonProcess daemon(dirs_, {"__run"}, {"XDG_RUNTIME_DIR=" + second_runtime.string()});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 2); }, 20s)) << daemon.log();
  // The cloud has the session open a moment before the daemon has taken its
  // welcome and counts itself connected: asked through its own runtime
  // folder, the daemon says so first.
  ASSERT_TRUE(eventually_within(
      [&] {
        DaemonProcess own(dirs_, {"status"}, {"XDG_RUNTIME_DIR=" + second_runtime.string()},
                          "own-status");
        return own.wait(20s) == std::optional<int>(0) &&
               own.output().find("daemon — connected") != std::string::npos;
      },
      30s))
      << daemon.log();
  DaemonProcess status(dirs_, {"status"}, {"XDG_RUNTIME_DIR=" + first_runtime.string()}, "status");
  ASSERT_EQ(status.wait(20s), std::optional<int>(0)) << status.log();
  EXPECT_NE(status.output().find("daemon — connected"), std::string::npos)
      << status.output() << status.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

// A [[runner]] written to config.toml after the daemon started is one the
// daemon does not run: the status names it and says how to start it.
TEST_F(LinkProcessTest, TheStatusNamesARunnerTheDaemonHasNotStarted) {
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(a.runner_id.to_string(), 1); }, 20s))
      << daemon.log();
  const auto b = test::enrolled_runner(*cloud_, dirs_.paths, "beta");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a, b}));
  DaemonProcess status(dirs_, {"status"}, {}, "status");
  ASSERT_EQ(status.wait(20s), std::optional<int>(0)) << status.log();
  const std::string out = status.output();
  EXPECT_NE(out.find("  alpha — Idle project=proj\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  beta — NOT STARTED project=proj (not started: restart the daemon with "
                     "`korvel restart`)\n"),
            std::string::npos)
      << out;
  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
}

// The runner's state as a local client sees it follows the link: the cloud's
// pings are answered without a word above debug, a runner the cloud revokes
// is ended (not forever reconnecting), and one whose polls fail for longer
// than one poll hold is not connected until they go through again.
TEST_F(LinkProcessTest, TheRunnersStateFollowsTheLink) {
  cloud_->stop();
  testing::FakeCloudOptions options;
  options.poll_hold = 500ms;
  options.long_poll_interval_secs = 1;
  cloud_ = std::make_unique<testing::FakeCloud>(options);
  ASSERT_TRUE(cloud_->start().ok());
  const auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(id, 1); }, 20s)) << daemon.log();
  auto runner_state = [&] { return status_over_ipc(dirs_.paths); };
  auto shows = [&](ipc::RunnerStatus status, bool connected) {
    return eventually_within(
        [&] {
          const auto s = runner_state();
          return s && s->runners.size() == 1 && s->runners[0].status == status &&
                 s->runners[0].connected == connected && s->daemon.connected == connected;
        },
        20s);
  };
  ASSERT_TRUE(shows(ipc::RunnerStatus::Idle, true)) << daemon.log();

  std::vector<std::string> pings;
  for (int i = 0; i < 3; ++i) {
    pings.push_back(
        cloud_->push_server_message(id, {{"type", "ping"}, {"ts", "2026-01-01T00:00:00Z"}}));
  }
  EXPECT_TRUE(cloud_->wait_until(
      [&] {
        const auto acked = cloud_->runner(id)->acked;
        return std::all_of(pings.begin(), pings.end(), [&](const std::string& p) {
          return std::find(acked.begin(), acked.end(), p) != acked.end();
        });
      },
      20s))
      << daemon.log();

  cloud_->set_fault(testing::Endpoint::RunnerPoll, testing::Fault::server_error(503));
  EXPECT_TRUE(shows(ipc::RunnerStatus::Reconnecting, false)) << daemon.log();
  cloud_->clear_faults();
  EXPECT_TRUE(shows(ipc::RunnerStatus::Idle, true)) << daemon.log();

  cloud_->revoke_runner(id);
  EXPECT_TRUE(eventually_within(
      [&] {
        const auto s = runner_state();
        return s && s->runners.size() == 1 && s->runners[0].status == ipc::RunnerStatus::Ended &&
               s->runners[0].end_reason.has_value() && !s->runners[0].connected;
      },
      20s))
      << daemon.log();

  daemon.stop();
  ASSERT_EQ(daemon.wait(15s), std::optional<int>(0)) << daemon.log();
  std::istringstream log(daemon.log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("ping") == std::string::npos && line.find("Ping") == std::string::npos) continue;
    EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korvel::daemon
