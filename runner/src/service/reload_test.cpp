#include "service/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "ipc/daemon_probe.h"
#include "ipc/endpoint.h"
#include "ipc/response.h"
#include "platform/file_lock.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"

namespace korvel::service {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A service manager that does what it is told and counts what it was asked.
class StubBackend final : public ServiceBackend {
 public:
  std::string_view name() const override { return "stub"; }
  std::string description() const override { return "stub service"; }
  awaitable<Status> install() override {
    ++installs;
    is_installed = true;
    co_return Status();
  }
  awaitable<Result<bool>> installed() override { co_return is_installed; }
  awaitable<Result<bool>> uninstall() override { co_return true; }
  awaitable<Status> start() override { co_return Status(); }
  awaitable<Status> stop() override { co_return Status(); }
  awaitable<Status> restart() override {
    ++restarts;
    if (on_restart) on_restart();
    if (restart_error) co_return Err(Error(*restart_error));
    if (stop_for.count() > 0) {
      // Stopped: no daemon until the start, as a service manager's restart.
      const std::optional<long> running = pid;
      pid.reset();
      co_await async::sleep_for(stop_for);
      pid = running;
    }
    started_at = async::now();
    ++restarts_done;
    co_return Status();
  }
  awaitable<Result<ServiceStatus>> status() override {
    const std::string now = stopped_elsewhere ? "inactive" : state;
    co_return ServiceStatus{now, "stub says " + now};
  }
  awaitable<Status> keep_running_after_logout() override { co_return Status(); }
  awaitable<std::optional<long>> daemon_pid() override {
    if (stopped_elsewhere) co_return std::nullopt;
    // Between another command's stop and its start: no daemon for a moment.
    if (gone_for > 0) {
      --gone_for;
      co_return std::nullopt;
    }
    if (const long other = replaced_by) co_return other;
    co_return pid;
  }

  bool is_installed = true;
  int installs = 0;
  int restarts = 0;
  std::optional<std::string> restart_error;
  std::string state = "active";
  std::optional<long> pid = 4242;  // the service runs a daemon
  std::function<void()> on_restart;
  std::chrono::milliseconds stop_for{0};
  std::atomic<int> restarts_done{0};
  std::atomic<async::TimePoint> started_at{};
  // Another command's stop: no daemon, and the service left stopped.
  std::atomic<bool> stopped_elsewhere{false};
  // How many daemon_pid() calls find no daemon (another command's restart).
  std::atomic<int> gone_for{0};
  // The pid of a daemon another command's stop and start put in place.
  std::atomic<long> replaced_by{0};
};

// How a fake daemon serves, beside its answer.
struct DaemonManner {
  // It holds the folders' instance lock, with a record naming it, as a real
  // daemon does.
  bool holds_lock = false;
  // How long it takes over each answer (a busy daemon).
  std::chrono::milliseconds answer_delay{0};
};

// A daemon that answers every status request with `snapshot()`.
class FakeDaemon {
 public:
  FakeDaemon(async::Runtime& rt, const config::Paths& paths,
             std::function<ipc::StatusSnapshot()> snapshot, DaemonManner manner = {})
      : rt_(rt), snapshot_(std::move(snapshot)), delay_(manner.answer_delay) {
    const std::filesystem::path endpoint = config::ipc_socket_path(paths);
    // The lock and record go in the runtime folder, which the listener makes
    // only when the socket goes there too (no $XDG_RUNTIME_DIR): made here, as
    // a real daemon makes its folders before it takes the lock.
    std::error_code made;
    std::filesystem::create_directories(endpoint.parent_path(), made);
    auto listener = ipc::ipc_listen(rt.get_executor(), endpoint);
    EXPECT_TRUE(listener.ok()) << listener.error().full();
    if (manner.holds_lock) {
      auto lock = platform::FileLock::open(ipc::ipc_instance_lock_file(endpoint));
      EXPECT_TRUE(lock.ok() && lock->try_lock().value_or(false));
      if (lock.ok()) lock_.emplace(std::move(*lock));
      EXPECT_TRUE(ipc::write_daemon_instance(endpoint, {::getpid(), std::nullopt}).ok());
    }
    if (listener.ok()) task_.emplace(rt.spawn(serve(std::move(*listener))));
  }
  // Waits for the serving task to end: a cancelled answer may still be on its
  // way, and it counts into this object.
  ~FakeDaemon() {
    if (!task_) return;
    task_->cancel();
    (void)rt_.block_on(task_->join());
  }
  int answered() const { return answered_; }

 private:
  awaitable<void> serve(platform::LocalListener listener) {
    for (;;) {
      auto stream = co_await listener.accept();
      if (!stream.ok()) continue;
      auto line = co_await stream->read_line();
      if (!line.ok() || !*line) continue;
      if (delay_.count() > 0) co_await async::sleep_for(delay_);
      ipc::Response reply = ipc::response::Status{snapshot_()};
      std::string text = ipc::serialize_response(reply);
      (void)co_await stream->write_line(text);
      ++answered_;
    }
  }
  async::Runtime& rt_;
  std::function<ipc::StatusSnapshot()> snapshot_;
  std::chrono::milliseconds delay_;
  std::optional<platform::FileLock> lock_;
  std::atomic<int> answered_{0};
  std::optional<async::TaskHandle<void>> task_;
};

ipc::StatusSnapshot snapshot(bool connected, std::vector<std::string> names = {},
                             std::uint64_t uptime = 0) {
  ipc::StatusSnapshot s;
  s.daemon.cloud_url = "https://cloud.example";
  s.daemon.connected = connected;
  s.daemon.uptime_secs = uptime;
  for (auto& n : names) {
    ipc::RunnerStatusSnapshot r;
    r.name = n;
    s.runners.push_back(r);
  }
  return s;
}

class ReloadTest : public ::testing::Test {
 protected:
  ReloadOutcome reload(bool verbose = false) {
    return rt.block_on(reload_service(paths, backend, verbose, timing));
  }
  korvel::testing::TempDir dir;
  config::Paths paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  ReloadTiming timing{1000ms, 1000ms, 20ms, 5000ms};
  StubBackend backend;
  async::Runtime rt{2};
};

TEST_F(ReloadTest, ADaemonThatAnswersConnectedIsSuccess) {
  struct Case {
    std::vector<std::string> names;
    std::string summary;
  } cases[] = {
      {{}, "(no runners) — connected to https://cloud.example"},
      {{"a"}, "a — connected to https://cloud.example"},
      {{"a", "b", "c"}, "3 runners (a, b, c) — connected to https://cloud.example"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A daemon folder of its own for each case.
    paths.runtime_dir = dir / ("runtime" + std::to_string(i++));
    FakeDaemon daemon(rt, paths, [&] { return snapshot(true, c.names); });
    ReloadOutcome outcome = reload();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.summary, c.summary);
    EXPECT_EQ(outcome.service_state, "active");
    EXPECT_FALSE(outcome.detail);
  }
}

TEST_F(ReloadTest, NoAnswerWithinTheLimit) {
  backend.state = "failed";
  ReloadOutcome outcome = reload();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.summary, "runner failed to come up");
  EXPECT_EQ(outcome.service_state, "failed");
  EXPECT_EQ(outcome.detail,
            "Daemon did not answer IPC within 1s after restart.\nService state: failed\n\nservice "
            "status:\nstub says failed");
  EXPECT_EQ(backend.restarts, 1);
}

// A daemon that exits at once is not reported as one that was waited for;
// one started by hand that holds the folders is named.
TEST_F(ReloadTest, ADaemonThatExitedAtOnceIsToldApartFromOneThatWasSlow) {
  backend.state = "failed";
  backend.pid = std::nullopt;
  ReloadOutcome gone = reload();
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.summary, "runner failed to come up");
  ASSERT_TRUE(gone.detail);
  EXPECT_TRUE(gone.detail->starts_with("Daemon exited 0.")) << *gone.detail;
  EXPECT_NE(gone.detail->find("s after restart without answering IPC.\nService state: failed\n"),
            std::string::npos)
      << *gone.detail;
  EXPECT_EQ(gone.detail->find("within"), std::string::npos) << *gone.detail;

  // The daemon started by hand keeps answering, with its old uptime.
  FakeDaemon by_hand(rt, paths, [] { return snapshot(true, {"a"}, 3600); }, {.holds_lock = true});
  ReloadOutcome beside = reload();
  EXPECT_FALSE(beside.ok);
  EXPECT_TRUE(beside.summary.starts_with("runner failed to come up: another korvel daemon (pid " +
                                         std::to_string(::getpid()) +
                                         ") already serves these folders ("))
      << beside.summary;
}

TEST_F(ReloadTest, ADaemonThatNeverReachesTheCloud) {
  FakeDaemon daemon(rt, paths, [] { return snapshot(false, {"a"}); });
  ReloadOutcome outcome = reload();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.summary, "daemon up but not connected to cloud");
  ASSERT_TRUE(outcome.detail);
  EXPECT_TRUE(outcome.detail->starts_with(
      "Runner started but did not reach the cloud within 1s.\nCommon causes: "));
  EXPECT_TRUE(outcome.detail->ends_with("\nService state: active"));
  EXPECT_GT(daemon.answered(), 2);
}

// A stop by another command while the restart waits for the cloud: the
// daemon is gone, and the cloud is not what kept it.
TEST_F(ReloadTest, ADaemonStoppedWhileWaitingForTheCloudIsNotBlamedOnTheCloud) {
  timing.cloud_limit = 20s;
  std::atomic<int> answers{0};
  // Its first answers come before and right after the restart; then it is stopped.
  FakeDaemon daemon(rt, paths, [&] {
    if (++answers >= 3) backend.stopped_elsewhere = true;
    return snapshot(false, {"a"});
  });
  ReloadOutcome outcome = reload();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.summary, "daemon stopped before it reached the cloud");
  ASSERT_TRUE(outcome.detail);
  EXPECT_TRUE(outcome.detail->starts_with("Daemon was stopped ")) << *outcome.detail;
  EXPECT_TRUE(outcome.detail->ends_with(
      "s after restart before it reached the cloud (another command stopped the "
      "service).\nService state: inactive"))
      << *outcome.detail;
  EXPECT_EQ(outcome.detail->find("cloud_url"), std::string::npos) << *outcome.detail;
}

// Another command's restart replaces the daemon while this restart waits for
// the cloud: the new daemon is waited for, not reported as an exit.
TEST_F(ReloadTest, ADaemonReplacedByAnotherRestartIsWaitedFor) {
  timing.cloud_limit = 20s;
  std::atomic<int> answers{0};
  FakeDaemon daemon(rt, paths, [&] {
    // After the first answers of the restarted daemon, another command's
    // restart leaves no daemon for one look; the new one then connects.
    if (++answers == 3) backend.gone_for = 1;
    return snapshot(answers > 5, {"a"});
  });
  ReloadOutcome outcome = reload();
  EXPECT_TRUE(outcome.ok) << outcome.detail.value_or("");
}

// Other commands stop and start the service again and again while this
// restart waits: no daemon lives long enough to reach the cloud. The limit
// that runs out is no fault of the cloud's; what happened is that another
// command stopped the daemon this restart started.
TEST_F(ReloadTest, ADaemonReplacedOverAndOverIsNotBlamedOnTheCloud) {
  std::atomic<int> answers{0};
  FakeDaemon daemon(rt, paths, [&] {
    // Each answer comes from a daemon another command started since.
    if (++answers >= 3) backend.replaced_by = 5000 + answers;
    return snapshot(false, {"a"});
  });
  ReloadOutcome outcome = reload();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.summary, "daemon stopped before it reached the cloud");
  ASSERT_TRUE(outcome.detail);
  EXPECT_TRUE(outcome.detail->ends_with(
      "s after restart before it reached the cloud (another command stopped the "
      "service).\nService state: active"))
      << *outcome.detail;
}

// A restart for a changed service definition (`korvel install`) takes the
// same turn as every other restart.
TEST_F(ReloadTest, ARestartAloneTakesTheRestartTurn) {
  std::optional<bool> free_during_restart;
  backend.on_restart = [&] {
    auto lock = platform::FileLock::open(paths.data_dir / ".restart.lock");
    ASSERT_TRUE(lock.ok());
    free_during_restart = lock->try_lock().value_or(true);
  };
  ASSERT_TRUE(rt.block_on(restart_in_turn(paths, backend)).ok());
  EXPECT_EQ(backend.restarts, 1);
  EXPECT_EQ(free_during_restart, false);
  // And gives it back.
  auto lock = platform::FileLock::open(paths.data_dir / ".restart.lock");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->try_lock().value_or(false), true);
}

TEST_F(ReloadTest, ADaemonThatConnectsLaterIsWaitedFor) {
  // Not connected for its first answers: the one before the restart, the
  // first after it, and eight more while the reload waits for the cloud.
  // Eight pauses of 20 ms pass the 100 ms between progress lines, however
  // slowly the machine runs; the limits leave a slow machine room.
  std::atomic<int> answers{0};
  FakeDaemon daemon(rt, paths, [&] { return snapshot(++answers > 10, {"a"}); });
  timing.ipc_limit = 20s;
  timing.cloud_limit = 20s;
  timing.progress_every = 100ms;
  ::testing::internal::CaptureStderr();
  ReloadOutcome outcome = reload(true);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(outcome.ok) << outcome.detail.value_or("");
  EXPECT_TRUE(
      err.starts_with("starting runner service\nwaiting up to 20s for daemon IPC\nwaiting "
                      "up to 20s for cloud connection\nstill waiting for cloud connection "
                      "("))
      << err;
  EXPECT_NE(err.find("s elapsed, 20s max)\n"), std::string::npos) << err;
}

// Two commands reloading at once (one adds a runner while another restarts)
// take turns: the second restart does not stop the daemon the first is
// waiting for, so neither reports the other's restart as its failure.
TEST_F(ReloadTest, ConcurrentReloadsTakeTurns) {
  backend.stop_for = 50ms;
  // The daemon reaches the cloud a while after each start, and is down while
  // the service is stopped.
  FakeDaemon daemon(rt, paths, [&] {
    const bool up = backend.pid.has_value() && backend.restarts_done > 0;
    return snapshot(up && async::now() - backend.started_at.load() >= 200ms, {"a"});
  });
  timing.ipc_limit = 20s;
  timing.cloud_limit = 20s;
  auto first = rt.spawn(reload_service(paths, backend, false, timing));
  // The second asks once the first's restart is done, while it waits for
  // the cloud.
  auto second = rt.spawn(
      [](StubBackend& b, const config::Paths& p, ReloadTiming t) -> awaitable<ReloadOutcome> {
        while (b.restarts_done == 0) co_await async::sleep_for(5ms);
        co_return co_await reload_service(p, b, false, t);
      }(backend, paths, timing));
  auto a = rt.block_on(first.join());
  auto b = rt.block_on(second.join());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->ok) << a->summary << "\n" << a->detail.value_or("");
  EXPECT_TRUE(b->ok) << b->summary << "\n" << b->detail.value_or("");
  EXPECT_EQ(backend.restarts, 2);
}

// A refused restart that left the service stopped says so, and how to start
// it; one that left the daemon running does not.
TEST_F(ReloadTest, ARefusedRestartIsReportedWithTheState) {
  const std::string refused =
      "service manager rejected start/restart: systemctl failed: Access "
      "denied\ncurrent state: ";
  struct Case {
    std::string state;
    std::string detail;
  } cases[] = {
      {"inactive", refused + "inactive\nthe daemon is stopped; `korvel start` starts it"},
      {"active", refused + "active"},
  };
  for (const Case& c : cases) {
    backend.restart_error = "systemctl failed: Access denied";
    backend.state = c.state;
    ReloadOutcome outcome = reload();
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.interrupted);
    EXPECT_EQ(outcome.summary, "failed to start runner service");
    EXPECT_EQ(outcome.detail, c.detail);
  }
}

TEST_F(ReloadTest, AMissingServiceIsInstalledFirst) {
  backend.is_installed = false;
  FakeDaemon daemon(rt, paths, [] { return snapshot(true); });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ReloadOutcome outcome = reload(true);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(backend.installs, 1);
  EXPECT_EQ(out, "installed stub service\n");
  EXPECT_EQ(err,
            "rewrote missing service unit\nstarting runner service\nwaiting up to 1s for daemon "
            "IPC\n");
}

TEST_F(ReloadTest, TheDaemonOfBeforeTheRestartDoesNotCount) {
  // The service manager reported a restart, but the old daemon (up for an
  // hour) keeps answering: that is no new daemon, even when it was too busy
  // to answer the look before the restart.
  struct Case {
    std::string_view name;
    DaemonManner manner;
  } cases[] = {
      {"answers at once", {.holds_lock = true}},
      {"answers late", {.holds_lock = true, .answer_delay = 100ms}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    paths.runtime_dir = dir / ("runtime" + std::to_string(i++));
    FakeDaemon daemon(
        rt, paths, [] { return snapshot(true, {"a"}, 3600); }, c.manner);
    ReloadOutcome outcome = reload();
    EXPECT_FALSE(outcome.ok);
    // It holds the folders and is not the service's: it is named.
    EXPECT_EQ(outcome.summary,
              "runner failed to come up: " +
                  ipc::folders_taken_text(::getpid(), config::ipc_socket_path(paths)));
  }
}

// A Ctrl+C between the restart's stop and its start does not end the
// process there: the restart is finished, and the reload ends without waiting
// for the new daemon, saying so.
TEST_F(ReloadTest, ACtrlCDuringTheRestartIsHeldUntilTheNewDaemonRuns) {
  backend.stop_for = 50ms;
  backend.on_restart = [] { ::raise(SIGINT); };
  FakeDaemon daemon(rt, paths, [] { return snapshot(false, {"a"}, 0); });
  ReloadOutcome outcome = reload();
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(backend.restarts_done, 1);
  EXPECT_EQ(outcome.summary,
            "the daemon was restarted and is still starting; `korvel status` shows when it is up");
  // Afterwards the reload no longer catches it: the next one starts afresh.
  backend.on_restart = nullptr;
  EXPECT_FALSE(reload().interrupted);
}

TEST_F(ReloadTest, ANewDaemonAfterTheRestartCounts) {
  std::atomic<bool> restarted{false};
  backend.on_restart = [&] { restarted = true; };
  FakeDaemon daemon(rt, paths, [&] { return snapshot(true, {"a"}, restarted ? 0 : 3600); });
  ReloadOutcome outcome = reload();
  EXPECT_TRUE(outcome.ok) << outcome.detail.value_or("");
}

// A start is confirmed by the service's own daemon holding the folders and
// answering; one still starting at the limit counts as started, but not while
// another daemon holds the folders, which the new one can never serve.
TEST_F(ReloadTest, AStartIsConfirmedOnlyWhenTheStartedDaemonCanServe) {
  const long self = ::getpid();
  struct Case {
    const char* name;
    std::optional<long> started;  // the service's daemon, if it still runs
    bool other_holds_folders;     // this process holds the lock and answers
    std::string error;            // "" when the start counts as confirmed
  };
  const std::vector<Case> cases = {
      {"still starting, nobody else there", 4242, false, ""},
      {"the started daemon holds the folders and answers", self, true, ""},
      {"another daemon holds the folders", 4242, true,
       "the korvel daemon cannot start: another korvel daemon (pid " + std::to_string(self) +
           ") already serves these folders"},
      {"the started daemon is gone", std::nullopt, false, "the korvel daemon exited at once; see "},
      {"another command stopped the service", std::nullopt, false,
       "the korvel daemon was stopped right after its start (another command stopped the "
       "service)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::TempDir folder;
    config::Paths where{folder / "cfg", folder / "data", folder / "data" / "runtime"};
    std::filesystem::create_directories(where.runtime_dir);
    std::optional<FakeDaemon> other;
    if (c.other_holds_folders)
      other.emplace(
          rt, where, [] { return snapshot(true); }, DaemonManner{true});
    backend.pid = c.started;
    backend.stopped_elsewhere = std::string_view(c.name) == "another command stopped the service";
    Status got = rt.block_on(confirm_started(where, backend, 0, 300ms));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().full();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

// The daemon's last error is read from where the log ended before the
// restart; a log begun anew since (shorter than that) is the new daemon's
// whole, and its error is still found.
TEST(LastDaemonError, IsReadFromTheNewDaemonsPartOfTheLog) {
  korvel::testing::TempDir dir;
  const config::Paths paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  const std::filesystem::path log = paths.data_dir / "logs" / "daemon.log";
  std::filesystem::create_directories(log.parent_path());
  const std::string before = "Error: the old daemon's\n" + std::string(400, '.') + "\n";
  const std::string after = "WARN something\nError: failed to load config.toml\nCaused by: x\n";
  struct Case {
    const char* what;
    std::string kept;  // the log's text before the restart began
    std::string now;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"appended to", before, before + after, "Error: failed to load config.toml"},
           {"begun anew", before, after, "Error: failed to load config.toml"},
           {"nothing new", before, before, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    korvel::testing::write_file(log, c.kept);
    const std::uintmax_t from = daemon_log_end(paths);
    korvel::testing::write_file(log, c.now);
    EXPECT_EQ(last_daemon_error(paths, from), c.expected);
  }
}

}  // namespace
}  // namespace korvel::service
