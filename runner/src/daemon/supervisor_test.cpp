#include "daemon/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "config/mutate.h"
#include "daemon/auto_update.h"
#include "daemon/daemon_test_support.h"
#include "daemon/hot_add.h"
#include "daemon/ipc_service.h"
#include "state/status_build.h"
#include "testing/support/git_fixture.h"
#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using async::test::eventually;
using async::test::run;
using test::DaemonDirs;
using test::enrolled_runner;

// Runs that wait until cancelled.
struct BlockingRuns {
  std::atomic<int> ended{0};  // run task frames unwound (cancelled or returned)
  std::mutex m;
  std::vector<util::Uuid> started;
  std::vector<async::CancellationToken> tokens;
  std::vector<std::vector<std::string>> configured;  // runner names of each run's configuration

  state::RunExecutor executor() {
    return [this](state::RunRequest req,
                  std::shared_ptr<const state::RunContext> ctx) -> boost::asio::awaitable<Status> {
      {
        std::lock_guard lock(m);
        started.push_back(req.run_id);
        tokens.push_back(ctx->cancel);
        std::vector<std::string> names;
        for (const auto& r : ctx->config.runner) names.push_back(r.name);
        configured.push_back(std::move(names));
      }
      struct Ended {
        std::atomic<int>* n;
        ~Ended() { ++*n; }
      } ended_guard{&ended};
      co_await ctx->cancel.cancelled();
      co_return ok_status();
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return started.size();
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeCloudOptions options;
    options.poll_hold = std::chrono::milliseconds(300);
    cloud_ = std::make_unique<testing::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
  }
  void TearDown() override {
    if (daemon_.valid() && !daemon_.is_finished()) {
      EXPECT_TRUE(stop_daemon().ok());
    }
    {
      // Its cloud client's timers and the task's executor belong to the
      // runtime: gone before it is.
      std::lock_guard lock(m_);
      ipc_.reset();
    }
    daemon_ = {};
    rt_.shutdown(std::chrono::seconds(2));
    cloud_->stop();
  }

  std::shared_ptr<state::DaemonServices> services() {
    auto s = std::make_shared<state::DaemonServices>();
    s->run_assigned = runs_.executor();
    // Stands in for the IPC server: keeps what the daemon hands it.
    s->run_ipc_server = [this](state::IpcContext ctx) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(m_);
        ipc_ = std::move(ctx);
      }
      async::Event never;
      co_await never.wait();
    };
    return s;
  }

  void start_daemon(config::Config config, bool offline = false) {
    DaemonContext ctx = new_daemon_context(std::move(config), dirs_.paths, offline, services());
    daemon_state_ = ctx.state;
    daemon_ = rt_.spawn(run_daemon(std::move(ctx)));
    ASSERT_TRUE(run(rt_, eventually([this] {
                      std::lock_guard lock(m_);
                      return ipc_.has_value();
                    })));
  }

  // Asks the daemon to stop until it does; yields its result.
  Status stop_daemon() {
    run(rt_, eventually([this] {
          request_runner_disconnect(daemon_state_);
          return daemon_.is_finished();
        }));
    auto done = run(rt_, daemon_.join());
    if (!done) return Err(Error("the daemon task did not return"));
    return *done;
  }

  Status start_failure(config::Config config) {
    DaemonContext ctx = new_daemon_context(std::move(config), dirs_.paths, false, services());
    auto r = rt_.block_on(run_daemon(std::move(ctx)));
    return r;
  }

  ipc::StatusSnapshot snapshot() {
    std::optional<state::IpcContext> ctx;
    {
      std::lock_guard lock(m_);
      ctx = ipc_;
    }
    return run(rt_, build_status_snapshot(*ctx));
  }

  // Up to 30 s: a runner's new session on a loaded two-core machine (a CI's)
  // took over six; a state that holds returns at the first look.
  bool eventually_snapshot(const std::function<bool(const ipc::StatusSnapshot&)>& ok) {
    for (int i = 0; i < 1500; ++i) {
      if (ok(snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool acked(const util::Uuid& runner, const std::string& stream) {
    return cloud_->wait_until(
        [&] {
          auto view = cloud_->runner(runner.to_string());
          return view &&
                 std::find(view->acked.begin(), view->acked.end(), stream) != view->acked.end();
        },
        std::chrono::seconds(10));
  }

  async::Runtime rt_{4};
  std::unique_ptr<testing::FakeCloud> cloud_;
  DaemonDirs dirs_;
  BlockingRuns runs_;
  std::mutex m_;
  std::optional<state::IpcContext> ipc_;
  state::DaemonSharedState daemon_state_;
  async::TaskHandle<Status> daemon_;
};

TEST_F(DaemonTest, RunnersConnectTakeAssignAndCancelAndARevokeEndsOnlyThatRunner) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  const config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "beta");
  start_daemon(test::config_for(cloud_->base_url(), {a, b}));

  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[0].connected && s.runners[1].connected;
  }));
  const ipc::StatusSnapshot connected = snapshot();
  EXPECT_EQ(connected.runners[0].name, "alpha");
  EXPECT_EQ(connected.runners[0].runner_id, a.runner_id);
  EXPECT_TRUE(connected.runners[0].observability);
  EXPECT_TRUE(connected.daemon.connected);  // the primary is the first runner
  EXPECT_EQ(cloud_->runner(a.runner_id.to_string())->sessions_opened, 1u);

  const util::Uuid run_id = util::Uuid::new_v4();
  const std::string assign = cloud_->push_server_message(
      a.runner_id.to_string(),
      {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "fix the bug"}});
  EXPECT_TRUE(acked(a.runner_id, assign));
  // The assignment is acknowledged once its run is spawned, which can be
  // before the run's task has begun.
  ASSERT_TRUE(run(rt_, eventually([this] { return runs_.count() == 1; })));
  EXPECT_EQ(runs_.started[0], run_id);
  EXPECT_TRUE(eventually_snapshot([&](const ipc::StatusSnapshot& s) {
    return s.runners[0].current_run && s.runners[0].current_run->run_id == run_id &&
           s.runners[0].status == model::RunnerStatus::Busy;
  }));

  const std::string cancel = cloud_->push_server_message(
      a.runner_id.to_string(), {{"type", "cancel"}, {"run_id", run_id.to_string()}});
  EXPECT_TRUE(acked(a.runner_id, cancel));
  EXPECT_TRUE(runs_.tokens[0].is_cancelled());

  const std::string revoke = cloud_->push_server_message(
      b.runner_id.to_string(), {{"type", "revoke"}, {"reason", "removed by an admin"}});
  EXPECT_TRUE(acked(b.runner_id, revoke));
  cloud_->revoke_runner(b.runner_id.to_string());  // and its credentials stop working
  // Only that runner ends; it stays listed, with the reason.
  EXPECT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[1].name == "beta" && !s.runners[1].connected &&
           s.runners[1].end_reason == "revoked by the cloud: removed by an admin";
  }));
  EXPECT_TRUE(snapshot().runners[0].connected);
  EXPECT_FALSE(snapshot().runners[0].end_reason);
  EXPECT_TRUE(stop_daemon().ok());
}

TEST_F(DaemonTest, ShutdownDrainsTheRunInFlightAsDaemonRestart) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  start_daemon(test::config_for(cloud_->base_url(), {a}));
  const util::Uuid run_id = util::Uuid::new_v4();
  const std::string assign = cloud_->push_server_message(
      a.runner_id.to_string(),
      {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "p"}});
  ASSERT_TRUE(acked(a.runner_id, assign));

  ASSERT_TRUE(stop_daemon().ok());
  std::vector<testing::RunnerPost> fails;
  for (const auto& p : cloud_->runner_posts()) {
    if (p.action == "fail") fails.push_back(p);
  }
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].run_id, run_id.to_string());
  EXPECT_EQ(fails[0].body.value("reason", ""), "daemon_restart");
  EXPECT_EQ(fails[0].body.value("detail", ""), "daemon shutdown requested");
  // The run task was stopped before the daemon returned.
  EXPECT_EQ(runs_.ended.load(), 1);
}

TEST_F(DaemonTest, StartUpFailuresStartNothing) {
  struct Case {
    const char* what;
    std::function<config::Config()> make;
    std::vector<std::string> expected;  // texts the error names
  };
  const std::vector<Case> cases = {
      {"two runners with one name",
       [&] {
         config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "twin");
         config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "twin");
         return test::config_for(cloud_->base_url(), {a, b});
       },
       {"invalid config: "}},
      {"the second runner has no credentials file",
       [&] {
         config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "first");
         config::RunnerConfig b = a;
         b.name = "second";
         b.runner_id = util::Uuid::new_v4();
         b.workspace.working_dir = dirs_.tmp / "work-second";
         return test::config_for(cloud_->base_url(), {a, b});
       },
       {"credentials.toml"}},
      {"a credentials file of another runner",
       [&] {
         config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "mine");
         config::RunnerConfig other = enrolled_runner(*cloud_, dirs_.paths, "theirs");
         const auto from =
             config::runner_credentials_path(config::runner_data_dir(dirs_.paths, other.runner_id));
         const auto to =
             config::runner_credentials_path(config::runner_data_dir(dirs_.paths, a.runner_id));
         // Removed first: mingw's copy_file takes any two files of one drive
         // for the same file (their stat has no inode) and refuses to overwrite.
         std::filesystem::remove(to);
         std::filesystem::copy_file(from, to);
         return test::config_for(cloud_->base_url(), {a});
       },
       {}},
  };
  for (const Case& c : cases) {
    cloud_->clear_requests();
    config::Config config = c.make();
    std::vector<std::string> expected = c.expected;
    if (expected.empty()) {
      // The mismatch names both runner ids.
      expected = {config.runner[0].runner_id.to_string(), "belongs to runner"};
    }
    const Status failed = start_failure(config);
    ASSERT_FALSE(failed.ok()) << c.what;
    for (const std::string& text : expected) {
      EXPECT_NE(failed.error().full().find(text), std::string::npos)
          << c.what << ": " << failed.error().full();
    }
    EXPECT_EQ(cloud_->request_count(testing::Endpoint::RunnerSessionOpen), 0u) << c.what;
  }
}

TEST_F(DaemonTest, WithoutRunnersTheDaemonsOwnStateIsPrimaryAndDisconnectStopsIt) {
  start_daemon(test::config_for(cloud_->base_url(), {}));
  const ipc::StatusSnapshot s = snapshot();
  EXPECT_TRUE(s.runners.empty());
  EXPECT_FALSE(s.daemon.connected);
  EXPECT_FALSE(s.daemon.update);
  EXPECT_EQ(s.daemon.cloud_url, cloud_->base_url());
  // The IPC request runner_disconnect wakes the primary's notifier.
  state::IpcContext ctx = *ipc_;
  run(rt_, eventually([&] {
        request_runner_disconnect(ctx.primary);
        return daemon_.is_finished();
      }));
  auto done = run(rt_, daemon_.join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok());
}

TEST_F(DaemonTest, HotAddActivatesOnceAndAgainAfterTheRunnerHasEnded) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  start_daemon(test::config_for(cloud_->base_url(), {a}));
  const config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "beta");
  const state::DaemonHandles handles = ipc_->handles;

  // Concurrent and repeated activations build one instance.
  auto twice = [&]() -> boost::asio::awaitable<std::vector<Status>> {
    std::vector<boost::asio::awaitable<Status>> adds;
    adds.push_back(hot_add_runner(handles, b));
    adds.push_back(hot_add_runner(handles, b));
    co_return co_await async::join_all(std::move(adds));
  };
  for (const Status& s : run(rt_, twice())) EXPECT_TRUE(s.ok());
  EXPECT_TRUE(run(rt_, hot_add_runner(handles, b)).ok());
  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[1].connected;
  }));
  EXPECT_EQ(cloud_->runner(b.runner_id.to_string())->sessions_opened, 1u);

  // Once its session has ended the runner is no longer active.
  const state::RunnerInstance beta = *handles.registry->find(b.runner_id);
  run(rt_, eventually([&] {
        request_runner_disconnect(beta.state);
        return !handles.registry->contains(b.runner_id);
      }));
  EXPECT_FALSE(beta.state.record->connected.get());
  EXPECT_TRUE(run(rt_, hot_add_runner(handles, b)).ok());
  EXPECT_TRUE(cloud_->wait_until(
      [&] { return cloud_->runner(b.runner_id.to_string())->sessions_opened == 2; },
      std::chrono::seconds(10)));

  // Its session ended for good (the reason is set) but its tasks have not
  // taken it out yet: it is not active either, and a new instance is built.
  const state::RunnerInstance ending = *handles.registry->find(b.runner_id);
  ending.state.record->end_reason.set("revoked by the cloud: test");
  ASSERT_TRUE(run(rt_, hot_add_runner(handles, b)).ok());
  const std::optional<state::RunnerInstance> fresh = handles.registry->find(b.runner_id);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->state.record, ending.state.record);
  EXPECT_FALSE(fresh->state.record->end_reason.get());
  EXPECT_TRUE(cloud_->wait_until(
      [&] { return cloud_->runner(b.runner_id.to_string())->sessions_opened >= 3; },
      std::chrono::seconds(30)));
  // The old instance's own end leaves the new one where it is.
  run(rt_, eventually([&] {
        request_runner_disconnect(ending.state);
        return !ending.state.record->connected.get();
      }));
  EXPECT_TRUE(handles.registry->find(b.runner_id).has_value());
  EXPECT_TRUE(stop_daemon().ok());
}

// The daemon's shared configuration follows config.toml as runners come and
// go, so the runs of the runners already there see the file as it now is.
TEST_F(DaemonTest, TheSharedConfigurationFollowsRunnersThatComeAndGo) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  config::Config config = test::config_for(cloud_->base_url(), {a});
  test::save(dirs_.paths, config);
  start_daemon(config);
  state::DaemonHandles handles;
  {
    std::lock_guard lock(m_);
    handles = ipc_->handles;
  }
  // Polls from the test's thread, for at most 30 s.
  auto within_30s = [](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  auto names = [&handles] {
    std::vector<std::string> out;
    for (const auto& r : handles.daemon_state.record->config.get().runner) out.push_back(r.name);
    return out;
  };

  const config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "beta");
  config.runner.push_back(b);
  test::save(dirs_.paths, config);
  ASSERT_TRUE(run(rt_, hot_add_runner(handles, b)).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[1].name == "beta" && s.runners[1].connected;
  }));

  const util::Uuid run_id = util::Uuid::new_v4();
  cloud_->push_server_message(
      a.runner_id.to_string(),
      {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "fix the bug"}});
  ASSERT_TRUE(within_30s([this] { return runs_.count() == 1; }));
  {
    std::lock_guard lock(runs_.m);
    EXPECT_EQ(runs_.configured[0], (std::vector<std::string>{"alpha", "beta"}));
  }

  // The cloud removes beta: it leaves the file, the registry and the shared copy.
  const std::string id = b.runner_id.to_string();
  cloud_->push_server_message(id, {{"type", "remove_runner"}, {"runner_id", id}});
  ASSERT_TRUE(
      within_30s([&] { return !handles.registry->contains(b.runner_id) && names().size() == 1; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(stop_daemon().ok());
}

}  // namespace
}  // namespace korvel::daemon

namespace korvel::daemon {
namespace {

TEST_F(DaemonTest, ALocalFaultOfASessionShutsTheDaemonDown) {
  // Plain http to a host that is not loopback may not carry credentials: the
  // session loop refuses it before sending anything, as a local fault.
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  DaemonContext ctx = new_daemon_context(test::config_for("http://cloud.example.invalid", {a}),
                                         dirs_.paths, false, services());
  const Status done = run(rt_, run_daemon(std::move(ctx)));
  EXPECT_TRUE(done.ok());
}

// auto_update switched off over IPC while the daemon runs: the status says so
// and the next announcement starts no swap.
TEST_F(DaemonTest, AutoUpdateSwitchedOffOverIpcStopsTheSwapAndShowsInTheStatus) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  config::Config config = test::config_for(cloud_->base_url(), {a});
  config.daemon.auto_update = true;
  test::save(dirs_.paths, config);
  start_daemon(config);
  // The session's welcome sets the advisory to what the cloud announced, so
  // the announcement below is made once the session is open, not before.
  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) { return s.daemon.connected; }));
  const state::IpcContext ctx = *ipc_;
  auto handlers = make_ipc_service(ipc_service_context(ctx));
  const nlohmann::json patch = {{"daemon", {{"auto_update", false}}}};
  auto updated = run(rt_, handlers->config_update(ipc::request::ConfigUpdate{patch, std::nullopt}));
  ASSERT_TRUE(updated.ok());
  ASSERT_EQ(ipc::result_name(*updated), "ack");

  ctx.primary.record->version_advisory.set(state::VersionAdvisory{std::string("99.0.0"), {}});
  const ipc::StatusSnapshot s = snapshot();
  ASSERT_TRUE(s.daemon.update);
  EXPECT_FALSE(s.daemon.update->auto_update_enabled);
  EXPECT_FALSE(
      maybe_start_auto_update(rt_.get_executor(), "99.0.0", "0.1.0", ctx.primary, ctx.handles));
  EXPECT_FALSE(ctx.handles.update_latch->running.load());
}

// The daemon is connected while any runner is, whichever runner came first.
TEST_F(DaemonTest, TheDaemonIsConnectedWhileAnyRunnerIs) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  const config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "beta");
  start_daemon(test::config_for(cloud_->base_url(), {a, b}));
  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[0].connected && s.runners[1].connected;
  }));
  // Each runner shows when it last reported to the cloud.
  EXPECT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[0].last_heartbeat && s.runners[1].last_heartbeat;
  }));
  // The first runner's session ends for good; the second still works.
  cloud_->revoke_runner(a.runner_id.to_string());
  EXPECT_TRUE(eventually_snapshot([&](const ipc::StatusSnapshot& s) {
    for (const auto& r : s.runners) {
      if (r.runner_id == a.runner_id && r.connected) return false;
    }
    return true;
  }));
  const ipc::StatusSnapshot s = snapshot();
  EXPECT_TRUE(s.daemon.connected);
}

// A runner whose session ends for good stays in the status with the reason,
// beside the runner that goes on; activated again it is back without one, and
// once config.toml no longer holds it (a removal the daemon was not told of)
// it is gone.
TEST_F(DaemonTest, AnEndedRunnerStaysInTheStatusWithItsReasonUntilActivatedOrRemoved) {
  util::log::CaptureSink sink{util::log::Filter(util::log::Level::kDebug)};
  auto log_tail = [&sink] {
    std::string out;
    auto lines = sink.lines();
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
      out += lines[i].substr(0, 400) + "\n";
    return out;
  };
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  const config::RunnerConfig b = enrolled_runner(*cloud_, dirs_.paths, "beta");
  const config::Config config = test::config_for(cloud_->base_url(), {a, b});
  test::save(dirs_.paths, config);
  start_daemon(config);
  ASSERT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 2 && s.runners[0].connected && s.runners[1].connected;
  }));
  auto runner_named = [](const ipc::StatusSnapshot& s,
                         const std::string& name) -> const ipc::RunnerStatusSnapshot* {
    for (const auto& r : s.runners) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  auto ended_with = [&](const std::string& name, const std::string& reason) {
    return [&, name, reason](const ipc::StatusSnapshot& s) {
      const auto* r = runner_named(s, name);
      return s.runners.size() == 2 && r && !r->connected && r->end_reason == reason;
    };
  };

  struct End {
    const char* what;
    // Returns the stream id of the frame that ends the runner, if one does.
    std::function<std::optional<std::string>()> cause;
    std::string reason;
  };
  const End ends[] = {
      {"the cloud refuses the session as revoked",
       [&]() -> std::optional<std::string> {
         cloud_->revoke_runner(a.runner_id.to_string());
         return std::nullopt;
       },
       "auth: runner_revoked"},
      {"the cloud sends a revoke",
       [&]() -> std::optional<std::string> {
         return cloud_->push_server_message(
             a.runner_id.to_string(), {{"type", "revoke"}, {"reason", "removed by an admin"}});
       },
       "revoked by the cloud: removed by an admin"},
  };
  auto handlers = make_ipc_service(ipc_service_context(*ipc_));
  for (const End& end : ends) {
    SCOPED_TRACE(end.what);
    const std::optional<std::string> frame = end.cause();
    ASSERT_TRUE(eventually_snapshot(ended_with("alpha", end.reason)));
    // The ended session acknowledges the frame in its last poll, which may wait
    // for the poll it holds; a session opened before that would be offered the
    // revoke again.
    if (frame) {
      ASSERT_TRUE(cloud_->wait_until(
          [&] {
            auto view = cloud_->runner(a.runner_id.to_string());
            return view &&
                   std::find(view->acked.begin(), view->acked.end(), *frame) != view->acked.end();
          },
          60s));
    }
    const ipc::StatusSnapshot s = snapshot();
    EXPECT_TRUE(s.daemon.connected);
    const auto* beta = runner_named(s, "beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_TRUE(beta->connected);
    EXPECT_FALSE(beta->end_reason);
    // Activated again: a runner of the daemon's once more.
    cloud_->restore_runner(a.runner_id.to_string());
    auto activated =
        run(rt_, handlers->runner_activate_local(ipc::request::RunnerActivateLocal{"alpha"}));
    ASSERT_TRUE(activated.ok()) << activated.error().full();
    EXPECT_TRUE(eventually_snapshot([&](const ipc::StatusSnapshot& now) {
      const auto* r = runner_named(now, "alpha");
      return now.runners.size() == 2 && r && r->connected && !r->end_reason;
    })) << log_tail();
  }

  cloud_->revoke_runner(a.runner_id.to_string());
  ASSERT_TRUE(eventually_snapshot(ended_with("alpha", "auth: runner_revoked")));
  auto strip = config::mutate_config(dirs_.paths, [&](config::Config& c) -> Status {
    std::erase_if(c.runner,
                  [&](const config::RunnerConfig& r) { return r.runner_id == a.runner_id; });
    return {};
  });
  ASSERT_TRUE(strip.ok()) << strip.error().full();
  EXPECT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 1 && s.runners[0].name == "beta" && s.daemon.connected;
  }));
}

// An assignment refused while a run is in flight stays unacknowledged; when
// the cloud offers that same frame again (same message id) after the run has
// ended, it is handled as new, not dropped as a duplicate.
TEST_F(DaemonTest, ARefusedAssignOfferedAgainIsHandledAfresh) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  start_daemon(test::config_for(cloud_->base_url(), {a}));
  const std::string runner = a.runner_id.to_string();
  const util::Uuid first = util::Uuid::new_v4();
  const util::Uuid second = util::Uuid::new_v4();
  const std::string first_stream = cloud_->push_server_message(
      runner, {{"type", "assign"}, {"run_id", first.to_string()}, {"prompt", "one"}});
  ASSERT_TRUE(acked(a.runner_id, first_stream));
  const std::string mid = util::Uuid::new_v4().to_string();
  cloud_->push_server_message(
      runner, {{"type", "assign"}, {"run_id", second.to_string()}, {"prompt", "two"}}, mid);
  // Refused as busy: reported, and left for the cloud to offer again.
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        for (const auto& p : cloud_->runner_posts()) {
          if (p.action == "fail" && p.run_id == second.to_string()) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(cloud_->runner(runner)->unacked.size(), 1u);

  const std::string cancel =
      cloud_->push_server_message(runner, {{"type", "cancel"}, {"run_id", first.to_string()}});
  ASSERT_TRUE(acked(a.runner_id, cancel));
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.ended.load() == 1; })));

  cloud_->requeue_unacked(runner);
  ASSERT_TRUE(run(rt_, eventually([&] { return runs_.count() == 2; })));
  std::lock_guard lock(runs_.m);
  EXPECT_EQ(runs_.started[1], second);
}

// A desk given back to its pool reaches status subscribers, though no runner
// record changes with it.
TEST_F(DaemonTest, ADeskGivenBackIsPublishedToStatusSubscribers) {
  const std::filesystem::path repo = dirs_.tmp / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  config::Config config = test::config_for(cloud_->base_url(), {});
  config::WorkdirConfig workdir;
  workdir.name = "w";
  workdir.path = repo;
  workdir.pool_size = 1;
  config.workdir.push_back(workdir);
  start_daemon(config);
  auto find_pool = [this]() -> boost::asio::awaitable<std::optional<workspace::WorktreePool>> {
    auto pools = co_await ipc_->handles.pools->read();
    auto it = pools->find("w");
    if (it == pools->end()) co_return std::nullopt;
    co_return it->second;
  };
  std::optional<workspace::WorktreePool> pool = run(rt_, find_pool());
  ASSERT_TRUE(pool);
  const util::Uuid holder = util::Uuid::new_v4();
  auto leasing = [&]() -> boost::asio::awaitable<workspace::LeaseResult> {
    workspace::LeaseRequest request;
    request.holder_id = holder;
    co_return co_await pool->lease(std::move(request));
  };
  std::optional<workspace::LeaseResult> leased = run(rt_, leasing());
  ASSERT_TRUE(leased && leased->ok());
  ASSERT_TRUE(eventually_snapshot(
      [&](const ipc::StatusSnapshot& s) { return s.pools.size() == 1 && s.pools[0].busy == 1; }));

  async::WatchReceiver<std::uint64_t> status = daemon_state_.status_version.subscribe();
  { workspace::WorktreeLease lease = leased->take(); }
  ASSERT_TRUE(run(rt_, eventually([&] { return status.has_changed(); })));
  EXPECT_TRUE(eventually_snapshot([&](const ipc::StatusSnapshot& s) {
    return s.pools.size() == 1 && s.pools[0].busy == 0 && s.pools[0].holders.empty();
  }));
}

// After a revoke the runner's session acknowledges it and closes: no further
// heartbeat, and a later frame stays with the cloud, unacknowledged.
TEST_F(DaemonTest, ARevokedRunnersSessionAcknowledgesAndCloses) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  start_daemon(test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        auto v = cloud_->runner(id);
        return v && v->session_id && !v->last_heartbeat.is_null();
      },
      10s));
  const std::string revoke =
      cloud_->push_server_message(id, {{"type", "revoke"}, {"reason", "removed by an admin"}});
  ASSERT_TRUE(acked(a.runner_id, revoke));
  ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id)->session_id; }, 10s));
  const std::size_t polls = cloud_->request_count(testing::Endpoint::RunnerPoll);
  const std::string later = cloud_->push_server_message(id, {{"type", "ping"}});
  EXPECT_FALSE(cloud_->wait_until(
      [&] {
        const auto acked_now = cloud_->runner(id)->acked;
        return std::find(acked_now.begin(), acked_now.end(), later) != acked_now.end();
      },
      1s));
  EXPECT_EQ(cloud_->request_count(testing::Endpoint::RunnerPoll), polls);
}

// runner_disconnect closes the session and keeps the runner and its run;
// runner_reconnect opens the session again.
TEST_F(DaemonTest, DisconnectKeepsTheRunnerAndItsRunAndReconnectOpensAgain) {
  const config::RunnerConfig a = enrolled_runner(*cloud_, dirs_.paths, "alpha");
  start_daemon(test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const util::Uuid run_id = util::Uuid::new_v4();
  const std::string assign = cloud_->push_server_message(
      id, {{"type", "assign"}, {"run_id", run_id.to_string()}, {"prompt", "p"}});
  ASSERT_TRUE(acked(a.runner_id, assign));
  ASSERT_TRUE(run(rt_, eventually([this] { return runs_.count() == 1; })));
  auto handlers = make_ipc_service(ipc_service_context(*ipc_));

  ASSERT_TRUE(run(rt_, handlers->runner_disconnect()).ok());
  ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id)->session_id; }, 10s));
  EXPECT_TRUE(eventually_snapshot([&](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 1 && !s.runners[0].connected && s.runners[0].current_run &&
           s.runners[0].current_run->run_id == run_id && !s.daemon.connected;
  }));
  EXPECT_FALSE(runs_.tokens[0].is_cancelled());
  EXPECT_EQ(runs_.ended.load(), 0);
  EXPECT_EQ(cloud_->runner(id)->sessions_opened, 1u);

  ASSERT_TRUE(run(rt_, handlers->runner_reconnect()).ok());
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        auto v = cloud_->runner(id);
        return v->sessions_opened == 2 && v->session_id.has_value();
      },
      10s));
  EXPECT_TRUE(eventually_snapshot([](const ipc::StatusSnapshot& s) {
    return s.runners.size() == 1 && s.runners[0].connected && s.daemon.connected;
  }));
  EXPECT_EQ(runs_.ended.load(), 0);
  const std::string cancel =
      cloud_->push_server_message(id, {{"type", "cancel"}, {"run_id", run_id.to_string()}});
  EXPECT_TRUE(acked(a.runner_id, cancel));
}

}  // namespace
}  // namespace korvel::daemon
