#include "daemon/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "cloud/access_token.h"
#include "cloud/cloud_client.h"
#include "cloud/session_transport.h"
#include "config/validate.h"
#include "daemon/instance_lock.h"
#include "daemon/pool_processes.h"
#include "daemon/runner_start.h"
#include "ipc/endpoint.h"
#include "platform/signals.h"
#include "state/log_target.h"
#include "state/run_endings.h"
#include "util/async/blocking.h"
#include "util/async/join.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "run/work_outcome.h"
#include "workspace/startup.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kSupervisorTarget = state::kSupervisorLogTarget;
constexpr std::string_view kSignalTarget = "korvel::util::signal";

// Every task the supervisor started, so the stop can cancel and await them.
struct StartedTasks {
  std::vector<async::TaskHandle<void>> runner_loops;
  std::vector<async::TaskHandle<void>> http_loops;
  std::vector<async::TaskHandle<void>> refreshes;
  async::TaskHandle<void> machine_control;
  async::TaskHandle<void> ipc_server;
  std::vector<async::TaskHandle<void>> pool_watches;

  void add(const RunnerTasks& t) {
    if (t.runner_loop.valid()) runner_loops.push_back(t.runner_loop);
    if (t.http_loop.valid()) http_loops.push_back(t.http_loop);
    if (t.refresh.valid()) refreshes.push_back(t.refresh);
  }
  std::vector<async::TaskHandle<void>> all() const {
    std::vector<async::TaskHandle<void>> out = runner_loops;
    out.insert(out.end(), http_loops.begin(), http_loops.end());
    out.insert(out.end(), refreshes.begin(), refreshes.end());
    out.insert(out.end(), pool_watches.begin(), pool_watches.end());
    if (machine_control.valid()) out.push_back(machine_control);
    if (ipc_server.valid()) out.push_back(ipc_server);
    return out;
  }
};

// Waits for an interrupt or terminate signal, or for the daemon's own shutdown
// notification (runner_disconnect without runners, a fatal local fault).
// `signals` were installed when the daemon started, so a signal that came
// during start-up is taken here; without them the wait ends at once.
boost::asio::awaitable<void> wait_for_shutdown(Result<platform::ShutdownSignals>& signals,
                                               const async::NotifyListener& requested) {
  if (!signals.ok()) {
    log::warn(kSupervisorTarget, fmt::format("signal watcher failed: {}", signals.error().full()));
    co_return;
  }
  auto caught =
      co_await async::select_fair(async::task(signals->wait()), async::notified(requested));
  if (caught.index() == 1) {
    log::info(kSupervisorTarget, "shutdown requested via IPC");
    co_return;
  }
  const Result<platform::ShutdownSignal>& sig = *std::get<0>(caught);
  if (!sig.ok()) {
    log::warn(kSupervisorTarget, fmt::format("signal watcher failed: {}", sig.error().full()));
    co_return;
  }
  if (*sig == platform::ShutdownSignal::kInterrupt) {
    log::info(kSignalTarget, "Ctrl+C received");
  } else {
    log::info(kSignalTarget, fmt::format("{} received", platform::signal_name(*sig)));
  }
}

// A desk leased or given back changes what status clients see (busy count,
// holders), though no runner record changes with it.
boost::asio::awaitable<void> publish_pool_changes(workspace::WorktreePool pool,
                                                  state::DaemonSharedState daemon) {
  async::WatchReceiver<workspace::PoolSnapshot> changes = pool.subscribe();
  while (co_await changes.changed()) publish_status_change(daemon);
}

// The stop's steps in the log: each one's start, and its end with the time it
// took.
class StopStep {
 public:
  explicit StopStep(std::string_view name) { start(name); }
  // Ends the current step and starts `name` (none: the stop is over).
  void next(std::string_view name) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    log::debug(kSupervisorTarget, fmt::format("stop: {}: done", name_),
               {{"elapsed_ms", took.count()}});
    if (!name.empty()) start(name);
  }

 private:
  void start(std::string_view name) {
    name_ = name;
    started_ = std::chrono::steady_clock::now();
    log::debug(kSupervisorTarget, fmt::format("stop: {}", name_));
  }
  std::string name_;
  std::chrono::steady_clock::time_point started_;
};

boost::asio::awaitable<void> drain_in_flight_runs(const state::DaemonHandles& handles) {
  struct Draining {
    util::Uuid runner_id;
    std::optional<util::Uuid> run;
    state::OutboundSender sender;
  };
  auto collect = [&handles]() -> boost::asio::awaitable<void> {
    std::vector<Draining> targets;
    {
      auto runners = co_await handles.runners->read();
      for (const auto& [id, entry] : *runners) {
        targets.push_back(Draining{id, in_flight_run(entry.state), entry.outbound});
      }
    }
    const util::Timestamp ended_at = util::system_clock().now();
    std::vector<boost::asio::awaitable<void>> drains;
    for (Draining& d : targets) {
      if (!d.run) continue;
      cloud::ClientMsg::RunFailed failed;
      failed.run_id = *d.run;
      failed.reason = cloud::FailureReason::DaemonRestart;
      failed.detail = "daemon shutdown requested";
      failed.ended_at = ended_at;
      drains.push_back(
          drain_in_flight_run(d.runner_id, *d.run, d.sender, cloud::ClientMsg(std::move(failed))));
    }
    co_await async::join_all(std::move(drains));
  };
  // The wait for the table's read lock counts against the 5 s as well.
  const bool finished = co_await async::with_timeout(collect(), kDrainLimit);
  if (!finished) log::warn(kSupervisorTarget, "drain of in-flight runs timed out at 5s");
}

// The chat sessions were asked to wind down with the runs' drain: each running
// turn tells the cloud it failed ("daemon_restart") and each session saves its
// work. This waits for the last of them, bounded like the runs' drain.
boost::asio::awaitable<void> drain_chat_sessions(
    std::vector<std::shared_ptr<state::ChatDrain>> drains) {
  auto wait_all = [&drains]() -> boost::asio::awaitable<void> {
    for (const auto& d : drains) co_await d->wait_idle();
  };
  const bool finished = co_await async::with_timeout(wait_all(), kDrainLimit);
  if (!finished) log::warn(kSupervisorTarget, "drain of chat sessions timed out at 5s");
}

// Ends every runner's cloud session the way a disconnect does, so that what
// the runners handled last is acknowledged before the daemon goes: a message
// left unacknowledged is offered again after the restart and handled twice.
// Each session bounds its last poll and its close; this bounds the whole.
boost::asio::awaitable<void> end_runner_sessions(const state::DaemonHandles& handles,
                                                 const StartedTasks& started) {
  const std::vector<state::RunnerInstance> runners = handles.registry->lookup_runner();
  // An entry the runner loops are still handling (its answer still on its way
  // to the cloud) is acknowledged once handled: the last polls wait for that.
  // None is taken from here on, so the wait ends.
  for (const state::RunnerInstance& inst : runners) inst.entries_in_hand->close();
  auto settle = [&runners]() -> boost::asio::awaitable<void> {
    for (const state::RunnerInstance& inst : runners) co_await inst.entries_in_hand->wait_none();
  };
  const bool settled = co_await async::with_timeout(settle(), kStopLimit);
  if (!settled) {
    log::warn(kSupervisorTarget,
              "a message still being handled at the stop is left unacknowledged; the cloud may "
              "offer it again");
  }
  for (const state::RunnerInstance& inst : runners) {
    request_runner_disconnect(inst.state);
  }
  auto join_sessions = [&started]() -> boost::asio::awaitable<void> {
    for (const auto& t : started.http_loops) co_await t.join();
  };
  const bool ended = co_await async::with_timeout(join_sessions(), kStopLimit);
  if (!ended) log::warn(kSupervisorTarget, "some cloud sessions did not end within 5s");
}

// Cancels every task, then waits (bounded) until each has unwound, so their
// agent processes are stopped before the daemon returns.
boost::asio::awaitable<void> stop_tasks(const StartedTasks& started, const async::TaskGroup& work) {
  const std::vector<async::TaskHandle<void>> tasks = started.all();
  for (const auto& t : tasks) t.cancel();
  work.cancel_all();
  auto join_every = [&tasks, &work]() -> boost::asio::awaitable<void> {
    for (const auto& t : tasks) co_await t.join();
    co_await work.wait_idle();
  };
  const bool joined = co_await async::with_timeout(join_every(), kStopLimit);
  if (!joined) log::warn(kSupervisorTarget, "some tasks did not stop within 5s");
}

// A refresh the cloud may already have answered is seen through before the
// daemon exits: its rotated token is the only one that still works.
boost::asio::awaitable<void> settle_refreshes(
    const std::vector<std::shared_ptr<cloud::RunnerTransport>>& transports) {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (const auto& t : transports) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (co_await cloud::settle_refresh(t, std::max(left, std::chrono::milliseconds(0)))) continue;
    log::warn(kSupervisorTarget,
              "a token refresh did not finish before the daemon stopped; the runner may need to "
              "be registered again",
              {{"runner_id", t->runner_id.to_string()}});
  }
}

}  // namespace

DaemonContext new_daemon_context(config::Config config, config::Paths paths, bool offline,
                                 std::shared_ptr<const state::DaemonServices> services) {
  DaemonContext ctx;
  ctx.state = state::new_shared_state(config);
  if (services && services->new_approval_router) {
    set_approval_router(ctx.state, services->new_approval_router());
  }
  ctx.config = std::move(config);
  ctx.paths = std::move(paths);
  ctx.offline = offline;
  ctx.services = services ? std::move(services) : std::make_shared<const state::DaemonServices>();
  return ctx;
}

std::optional<std::string> machine_token_of(const config::Config& config) {
  if (!config.cli || !config.cli->token) return std::nullopt;
  if (!config.cli->token->starts_with(cloud::kMachineTokenPrefix)) return std::nullopt;
  return config.cli->token;
}

boost::asio::awaitable<void> drain_in_flight_run(util::Uuid runner_id, util::Uuid run_id,
                                                 state::OutboundSender sender,
                                                 cloud::ClientMsg message) {
  const std::string runner = runner_id.to_string();
  const std::string run = run_id.to_string();
  // A run that has ended and is still handing its ending to the cloud, or
  // whose ending the cloud has taken (its task still winding up): that
  // ending is what the cloud hears (from the next start, if not now), not
  // that the daemon stopped, and never a second one under the ending's key.
  if (sender.endings) {
    auto recorded = [endings = sender.endings, run_id] {
      return endings->find(run_id).has_value() || endings->taken(run_id).has_value() ||
             state::load_run_ending(endings->runner_dir(), run_id).has_value();
    };
    if (co_await async::spawn_blocking(recorded)) {
      log::info(kSupervisorTarget, "in-flight run has ended; its ending waits for the cloud",
                {{"runner_id", runner}, {"run_id", run}});
      co_return;
    }
  }
  // Kept in the run's record before it is posted: what the cloud has not
  // taken when the daemon is gone, the next start sends.
  auto sent = co_await async::with_timeout(
      state::runner_out_send_ending(std::move(sender), {}, std::move(message)), kDrainPerRunLimit);
  if (!sent) {
    log::warn(kSupervisorTarget, "drain send timed out at 2s",
              {{"runner_id", runner}, {"run_id", run}});
  } else if (!sent->ok()) {
    log::warn(kSupervisorTarget, fmt::format("drain send failed: {}", sent->error().full()),
              {{"runner_id", runner}, {"run_id", run}});
  } else {
    log::info(kSupervisorTarget, "drained in-flight run on shutdown",
              {{"runner_id", runner}, {"run_id", run}});
  }
}

boost::asio::awaitable<Status> run_daemon(DaemonContext ctx) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // From here on an interrupt or terminate signal, or a shutdown request, is
  // kept until the daemon is ready to act on it.
  Result<platform::ShutdownSignals> signals = platform::ShutdownSignals::install(ex);
  if (signals.ok()) platform::ShutdownSignals::receive_session_end();
  const async::NotifyListener shutdown_requested = ctx.state.disconnect.listen();

  // 1-2. Directories and the configuration.
  auto make_dirs = [paths = ctx.paths] { return config::ensure_dirs(paths); };
  Status dirs = co_await async::spawn_blocking(make_dirs);
  if (!dirs.ok()) co_return dirs;
  if (std::optional<config::ConfigError> invalid = config::validate_config(ctx.config)) {
    co_return Err(config::invalid_config_error(std::move(*invalid)));
  }

  // One daemon per data folder, decided before any runner is prepared; then
  // the socket, since a daemon that local clients cannot reach cannot be
  // stopped either.
  const std::filesystem::path endpoint = config::ipc_socket_path(ctx.paths);
  // Off the runtime's threads: a busy lock is tried again for a while.
  auto take_lock = [endpoint] { return take_instance_lock(endpoint, ipc::ipc_socket_file(endpoint)); };
  Result<InstanceLock> instance = co_await async::spawn_blocking(take_lock);
  if (!instance.ok()) co_return Err(std::move(instance).error());
  if (ctx.on_instance_taken) ctx.on_instance_taken();
  std::shared_ptr<platform::LocalListener> listener;
  if (ctx.services->run_ipc_server) {
    Result<platform::LocalListener> bound = ipc::ipc_listen(ex, endpoint);
    if (!bound.ok()) {
      co_return Err(std::move(bound).error().context(
          "the daemon cannot serve local clients; refusing to start"));
    }
    listener = std::make_shared<platform::LocalListener>(std::move(bound).value());
  }

  // 3-4. The shared HTTP client and the machine token.
  std::optional<cloud::CloudClient> cloud;
  if (!ctx.offline) {
    Result<cloud::CloudClient> client =
        cloud::new_cloud_client(ex, ctx.config.daemon.cloud_url, std::chrono::seconds(60));
    if (!client.ok()) co_return Err(std::move(client).error());
    cloud = std::move(client).value();
  }
  const std::optional<std::string> machine_token = machine_token_of(ctx.config);

  // 5. Every runner's instance; nothing has started yet, so a failure here
  // leaves nothing behind.
  std::vector<state::RunnerInstance> prepared;
  {
    // Let go once they are prepared (this frame lasts as long as the daemon).
    const auto whole_config = std::make_shared<const config::Config>(ctx.config);
    for (const config::RunnerConfig& runner : ctx.config.runner) {
      InstanceInputs inputs{
          ctx.paths, whole_config, cloud, machine_token, ctx.state.status_version, ctx.services};
      Result<state::RunnerInstance> inst =
          co_await prepare_runner_instance(runner, std::move(inputs));
      if (!inst.ok()) co_return Err(std::move(inst).error());
      prepared.push_back(std::move(inst).value());
    }
  }

  // 6-9. Pools, tables, handles.
  state::DaemonHandles handles;
  handles.paths = ctx.paths;
  handles.daemon_config = ctx.config.daemon;
  handles.cloud = cloud;
  handles.machine_token = machine_token;
  handles.daemon_state = ctx.state;
  handles.services = ctx.services;
  handles.work = std::make_shared<async::TaskGroup>(ex);
  const std::filesystem::path worktrees_root = ctx.paths.data_dir / "worktrees";
  for (const config::WorkdirConfig& workdir : ctx.config.workdir) {
    workspace::WorktreePool pool = co_await workspace::start_worktree_pool(
        workdir, worktrees_root, async::current_clock(),
        run::run_history_report(config::runners_data_dir(ctx.paths)),
        pool_processes_alive(ctx.paths, workdir, worktrees_root));
    if (std::optional<workspace::PoolSnapshot> snap = pool.current_snapshot();
        snap && !snap->healthy) {
      log::error(kSupervisorTarget, "failed to start worktree pool",
                 {{"workdir", workdir.name}, {"error", snap->unhealthy_reason.value_or("")}});
    }
    auto pools = co_await handles.pools->write();
    pools->insert_or_assign(workdir.name, std::move(pool));
  }
  {
    auto mailboxes = co_await handles.mailboxes->write();
    auto runners = co_await handles.runners->write();
    for (const state::RunnerInstance& inst : prepared) {
      mailboxes->insert_or_assign(inst.runner_id, inst.mailbox_tx);
      runners->insert_or_assign(inst.runner_id,
                                state::RunnerTableEntry{inst.outbound, inst.state, inst.name});
      handles.registry->insert(inst);
    }
  }
  if (ctx.offline) log::info(kSupervisorTarget, "offline mode: HTTP transport disabled");

  // 10. The runners' tasks.
  StartedTasks started;
  {
    auto pools = co_await handles.pools->read();
    for (const auto& [name, pool] : *pools) {
      started.pool_watches.push_back(async::spawn(ex, publish_pool_changes(pool, ctx.state)));
    }
  }
  const state::DaemonSharedState primary = prepared.empty() ? ctx.state : prepared.front().state;
  const auto runner_handles = std::make_shared<const state::DaemonHandles>(handles);
  for (const state::RunnerInstance& inst : prepared) {
    RunnerTasks tasks = co_await spawn_runner_instance(inst, runner_handles);
    started.add(tasks);
  }
  // The registry and the tables hold the instances now; keeping copies here
  // would keep their mailboxes open after their sessions end. The vector's
  // room goes too: this frame lasts as long as the daemon.
  prepared = std::vector<state::RunnerInstance>();

  // 11. The IPC server.
  if (ctx.services->run_ipc_server) {
    state::IpcContext ipc{endpoint, ctx.paths, handles, primary, std::move(listener)};
    started.ipc_server = async::spawn(ex, ctx.services->run_ipc_server(std::move(ipc)));
  }

  // 12. The machine control session.
  if (cloud && machine_token && ctx.config.daemon.dev_machine_id) {
    if (ctx.services->run_machine_control) {
      started.machine_control =
          async::spawn(ex, ctx.services->run_machine_control(handles, *cloud, *machine_token,
                                                             *ctx.config.daemon.dev_machine_id));
    }
  } else if (!ctx.offline) {
    log::info(kSupervisorTarget,
              "machine control session disabled: the configuration lacks [daemon].dev_machine_id "
              "or a machine token in [cli].token");
  }

  // The configuration is the daemon record's from here on: the copy the daemon
  // started from is not read again, and this frame lasts as long as the daemon.
  ctx.config = config::Config();

  // 13-15. Wait, drain, stop.
  co_await wait_for_shutdown(signals, shutdown_requested);
  // Taken before the runner loops end, since an ending loop leaves the registry.
  std::vector<std::shared_ptr<cloud::RunnerTransport>> transports;
  std::vector<std::shared_ptr<state::ChatDrain>> chat_drains;
  for (const state::RunnerInstance& inst : handles.registry->lookup_runner()) {
    if (inst.transport) transports.push_back(inst.transport);
    inst.chat_drain->request("daemon_restart", "daemon shutdown requested");
    chat_drains.push_back(inst.chat_drain);
  }
  // Each step is bounded; its start and end are logged, so that a slow stop
  // says which step it spent its time in.
  StopStep step("draining in-flight runs");
  co_await drain_in_flight_runs(handles);
  step.next("draining chat sessions");
  co_await drain_chat_sessions(std::move(chat_drains));
  step.next("ending cloud sessions");
  co_await end_runner_sessions(handles, started);
  step.next("stopping tasks");
  co_await stop_tasks(started, *handles.work);
  step.next("settling token refreshes");
  co_await settle_refreshes(transports);
  step.next({});
  log::debug(kSupervisorTarget, "stop: done");
  co_return ok_status();
}

}  // namespace korvel::daemon
